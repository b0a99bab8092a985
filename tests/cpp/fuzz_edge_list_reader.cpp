// libFuzzer target for the edge-list reader (make fuzz). The first byte picks
// the format and the merge chunk; when it is followed by a 0xfe byte, the byte
// after that picks quoting, the header rule and the columns. The rest is the
// file: plain text, or gzip when it starts with the magic. Besides the
// sanitizers' checks, every read that succeeds must give positions below the
// name count, and merging as the columns grow must give what one merge at the
// end gives; a quoted read must give what it gives through a pipe. The
// parallel plain-text path, on files it takes (gzip inflated first), must
// give on four threads what it gives on one (split at every few bytes), and
// the reader's edges.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "compact_graph.hpp"
#include "edge_list_reader.hpp"

namespace {

using norvane::edge_list::Column;
using norvane::edge_list::Error;
using norvane::edge_list::Format;
using norvane::edge_list::Header;
using norvane::edge_list::Host;
using norvane::edge_list::Reader;
using norvane::edge_list::Verdict;

class FuzzHost : public Host {
public:
    size_t names = 0;
    Verdict add_text_name(std::string_view token) override {
        if (token.empty()) std::abort();
        ++names;
        return token[0] == '\x80' ? Verdict::invalid : Verdict::ok;
    }
    Verdict add_int_name(int64_t) override {
        ++names;
        return Verdict::ok;
    }
    Verdict odd_int_name(std::string_view token, int64_t fresh, int64_t* value, int64_t* position) override {
        if (token.empty()) std::abort();
        if (token[0] == 'b') {  // numbered by the host, as ints beyond int64 are
            auto [it, inserted] = big_.emplace(std::string(token), fresh);
            if (inserted) ++names;
            *position = it->second;
            return Verdict::ok;
        }
        if (token[0] == 's') {  // a spelling the host reads as a small int
            *value = int64_t(token.size());
            *position = -1;
            return Verdict::ok;
        }
        return Verdict::invalid;
    }
    Verdict parse_weight(std::string_view token, double* weight) override {
        if (token.empty()) return Verdict::invalid;  // a trailing delimiter ends an empty field
        *weight = token[0] == 'x' ? 1.0 : double(token.size());
        return token[0] == '!' ? Verdict::invalid : Verdict::ok;
    }

    // Progress: never backwards, never past the file's size, which never changes.
    int64_t file_size = 0;
    uint64_t done = 0;
    size_t progress_calls = 0;
    bool progress(uint64_t now_done, int64_t total) override {
        if (total != file_size || now_done < done || now_done > uint64_t(total)) std::abort();
        done = now_done;
        ++progress_calls;
        return true;
    }

private:
    std::map<std::string, int64_t> big_;
};

struct Result {
    bool ok;
    std::vector<uint32_t> source, target;
    std::vector<double> weight;
};

Result read(int fd, const Format& format, size_t chunk, int64_t size, bool progress) {
    lseek(fd, 0, SEEK_SET);
    FuzzHost host;
    host.file_size = size;
    Reader reader(format, host);
    if (chunk) reader.set_merge_chunk(chunk);
    if (progress) reader.report_progress(0.0);
    Error error;
    Result result{reader.read_fd(fd, &error), {}, {}, {}};
    if (!result.ok) {
        if (error.kind == Error::Kind::none) std::abort();
        return result;
    }
    if (host.names != reader.name_count()) std::abort();
    // Told at the start and, with the whole file done, at the end.
    if (progress && (host.progress_calls < 2 || host.done != uint64_t(size))) std::abort();
    auto& edges = reader.edges();
    for (size_t i = 0; i < edges.size(); ++i) {
        if (edges.source[i] >= reader.name_count() || edges.target[i] >= reader.name_count()) std::abort();
    }
    edges.merge_repeats(reader.name_count());
    result.source.assign(edges.source.begin(), edges.source.end());
    result.target.assign(edges.target.begin(), edges.target.end());
    for (size_t i = 0; i < edges.size(); ++i) result.weight.push_back(edges.weighted ? edges.weight[i] : 1.0);
    return result;
}

struct PlainResult {
    bool ok;
    std::vector<int64_t> names;
    std::vector<uint32_t> source, target;
    std::vector<double> weight;
};

PlainResult read_plain(const uint8_t* data, size_t size, const std::string& comments, int threads) {
    norvane::IntNames names;
    norvane::EdgeColumns edges;
    PlainResult result{norvane::read_plain_int_edges(reinterpret_cast<const char*>(data), size, comments, threads,
                                                     names, edges),
                       {}, {}, {}, {}};
    if (!result.ok) {
        if (names.size() != 0 || edges.size() != 0) std::abort();
        return result;
    }
    result.names.assign(names.values(), names.values() + names.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        if (edges.source[i] >= names.size() || edges.target[i] >= names.size()) std::abort();
    }
    edges.merge_repeats(names.size());
    result.source.assign(edges.source.begin(), edges.source.end());
    result.target.assign(edges.target.begin(), edges.target.end());
    for (size_t i = 0; i < edges.size(); ++i) result.weight.push_back(edges.weighted ? edges.weight[i] : 1.0);
    return result;
}

// The parallel path on one thread and on four that split the bytes at every
// few: the same verdict, names and edges, weights bit for bit.
PlainResult check_plain_split(const uint8_t* data, size_t size, const std::string& comments) {
    const PlainResult one = read_plain(data, size, comments, 1);
    norvane::LoadSplit& split = norvane::load_split();
    const norvane::LoadSplit saved = split;
    split.min_bytes = 3;
    split.min_edges = 1;
    const PlainResult four = read_plain(data, size, comments, 4);
    split = saved;
    if (one.ok != four.ok || one.names != four.names || one.source != four.source || one.target != four.target ||
        one.weight.size() != four.weight.size()) {
        std::abort();
    }
    for (size_t i = 0; i < one.weight.size(); ++i) {
        if (std::memcmp(&one.weight[i], &four.weight[i], sizeof(double)) != 0) std::abort();
    }
    return one;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    Format format;
    format.int_names = options & 1;
    if (options & 2) format.comments = (options & 4) ? "#" : "//";
    if (options & 8) format.delimiter = (options & 16) ? "," : ";;";
    const size_t chunk = size_t(1) + (options >> 5);
    size_t skip = 1;
    if (size >= 3 && data[1] == 0xfe) {
        const uint8_t more = data[2];
        skip = 3;
        if (more & 1) format.quote = (more & 2) ? '"' : '\'';
        format.header = Header((more >> 2) & 3);  // absent, present, guess, check
        switch ((more >> 4) & 7) {
        case 1:
            format.source = {2, {}};
            format.target = {0, {}};
            break;
        case 2:
            format.source = {Column::kByName, "a"};
            format.target = {Column::kByName, "b"};
            format.weight = {Column::kByName, "w"};
            break;
        case 3:
            format.weight = {Column::kNone, {}};
            break;
        case 4:
            format.weight = {3, {}};
            break;
        case 5:
            format.target = {Column::kByName, "\""};
            break;
        default:
            break;
        }
        if ((more & 0x80) && format.delimiter.empty()) format.delimiter = "\t";
    }

    int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    const size_t n_bytes = size - skip;
    if (write(fd, data + skip, n_bytes) != ssize_t(n_bytes)) {
        close(fd);
        return 0;
    }
    Result merged_as_read = read(fd, format, chunk, int64_t(n_bytes), true);
    Result merged_once = read(fd, format, size_t(1) << 30, int64_t(n_bytes), false);
    if (format.quote && n_bytes < 4096) {
        // Through a pipe a few bytes at a time, records are cut at every place.
        int fds[2];
        if (pipe(fds) == 0) {
            std::thread writer([&] {
                for (size_t at = 0; at < n_bytes; at += 3) {
                    size_t n = std::min<size_t>(3, n_bytes - at);
                    if (write(fds[1], data + skip + at, n) != ssize_t(n)) break;
                }
                close(fds[1]);
            });
            FuzzHost host;
            Reader reader(format, host);
            Error error;
            const bool ok = reader.read_fd(fds[0], &error);
            writer.join();
            close(fds[0]);
            if (ok != merged_once.ok) std::abort();
            if (ok) {
                auto& edges = reader.edges();
                edges.merge_repeats(reader.name_count());
                if (std::vector<uint32_t>(edges.source.begin(), edges.source.end()) != merged_once.source ||
                    std::vector<uint32_t>(edges.target.begin(), edges.target.end()) != merged_once.target) {
                    std::abort();
                }
            }
        }
    }
    close(fd);
    const bool plain = format.int_names && format.delimiter.empty() &&
                       (format.header == Header::absent || format.header == Header::check) &&
                       format.source.position == 0 && format.target.position == 1 &&
                       format.weight.position == Column::kAuto && n_bytes > 0;
    if (plain) {
        // Where the parallel path and the reader both take a file, the same
        // edges (the weights here are the fuzz host's: only positions count).
        // gzip is inflated first, as the bindings do.
        norvane::Block<char> text;
        size_t text_size = 0;
        const bool gzip = n_bytes >= 2 && data[skip] == 0x1f && data[skip + 1] == 0x8b;
        const bool inflated = gzip && norvane::inflate_gzip(reinterpret_cast<const char*>(data + skip), n_bytes,
                                                            &text, &text_size);
        const uint8_t* plain_data = inflated ? reinterpret_cast<const uint8_t*>(text.get()) : data + skip;
        const size_t plain_size = inflated ? text_size : n_bytes;
        const PlainResult fast = gzip && !inflated ? PlainResult{false, {}, {}, {}, {}}
                                                   : check_plain_split(plain_data, plain_size, format.comments);
        if (fast.ok && merged_once.ok && (fast.source != merged_once.source || fast.target != merged_once.target)) {
            std::abort();
        }
    }
    if (merged_as_read.ok != merged_once.ok) std::abort();
    if (merged_as_read.source != merged_once.source || merged_as_read.target != merged_once.target ||
        merged_as_read.weight.size() != merged_once.weight.size()) {
        std::abort();
    }
    for (size_t i = 0; i < merged_once.weight.size(); ++i) {  // bit for bit, NaN included
        if (std::memcmp(&merged_as_read.weight[i], &merged_once.weight[i], sizeof(double)) != 0) std::abort();
    }
    return 0;
}
