// libFuzzer target for the edge-list reader (make fuzz). The first byte picks
// the format and the merge chunk, the rest is the file: plain text, or gzip when
// it starts with the magic. Besides the sanitizers' checks, every read that
// succeeds must give positions below the name count, and merging as the
// columns grow must give what one merge at the end gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "edge_list_reader.hpp"

namespace {

using norvane::edge_list::Error;
using norvane::edge_list::Format;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    Format format;
    format.int_names = options & 1;
    if (options & 2) format.comments = (options & 4) ? "#" : "//";
    if (options & 8) format.delimiter = (options & 16) ? "," : ";;";
    const size_t chunk = size_t(1) + (options >> 5);

    int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
        close(fd);
        return 0;
    }
    Result merged_as_read = read(fd, format, chunk, int64_t(size - 1), true);
    Result merged_once = read(fd, format, size_t(1) << 30, int64_t(size - 1), false);
    close(fd);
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
