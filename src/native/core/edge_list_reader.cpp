// The edge-list reader: a byte source (plain or gzip, by content) and the line
// parser, which numbers the distinct names and collects the edges as columns.
#include "edge_list_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace norvane::edge_list {
namespace {

constexpr size_t kBlock = size_t(1) << 20;  // one read, and the span between polls

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view strip(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// [+-]digits within int64; anything else is left to the host.
bool parse_int64(std::string_view token, int64_t* out) noexcept {
    size_t i = 0;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        i = 1;
    }
    if (i == token.size()) return false;
    uint64_t value = 0;
    for (; i < token.size(); ++i) {
        unsigned digit = unsigned(token[i]) - '0';
        if (digit > 9) return false;
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value > (negative ? uint64_t(1) << 63 : uint64_t(INT64_MAX))) return false;
    *out = negative ? int64_t(0 - value) : int64_t(value);
    return true;
}

// Byte string -> position in the name list.
class BytesPositions {
    struct Slot {
        uint64_t hash;
        size_t offset;
        size_t length;
        int64_t position;  // -1: empty
    };

public:
    int64_t find_or_insert(std::string_view key, int64_t fresh, bool* inserted) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        uint64_t hash = hash_bytes(key);
        for (size_t i = size_t(hash) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.position < 0) {
                bytes_.append(key);
                slot = {hash, bytes_.size() - key.size(), key.size(), fresh};
                ++count_;
                *inserted = true;
                return fresh;
            }
            if (slot.hash == hash && slot.length == key.size() &&
                std::memcmp(bytes_.data() + slot.offset, key.data(), key.size()) == 0) {
                *inserted = false;
                return slot.position;
            }
        }
    }

private:
    static uint64_t hash_bytes(std::string_view key) noexcept {
        uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, then mixed for the low bits
        for (unsigned char c : key) hash = (hash ^ c) * 0x100000001b3ULL;
        return mix64(hash);
    }

    void grow() {
        std::vector<Slot> fresh(std::max<size_t>(64, 2 * slots_.size()), Slot{0, 0, 0, -1});
        size_t mask = fresh.size() - 1;
        for (const Slot& slot : slots_) {
            if (slot.position < 0) continue;
            size_t i = size_t(slot.hash) & mask;
            while (fresh[i].position >= 0) i = (i + 1) & mask;
            fresh[i] = slot;
        }
        slots_.swap(fresh);
        mask_ = mask;
    }

    std::vector<Slot> slots_;
    std::string bytes_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

// The host lets other threads run for as long as this lives.
class Released {
public:
    explicit Released(Host& host) noexcept : host_(host) { host_.release(); }
    ~Released() { host_.reacquire(); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    Host& host_;
};

double clock_seconds() noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool system_error(Error* error, int error_number) {
    error->kind = Error::Kind::system;
    error->error_number = error_number;
    return false;
}

}  // namespace

class Reader::Names {
public:
    IntPositions ints;
    BytesPositions texts;
};

/* ------------------------------------------------------- Source */

// The bytes of one file: read as they are, or inflated when they begin with the
// gzip magic 1f 8b, whatever the file's name. Every system call is retried after
// a signal, once the host has had its say.
class Source {
public:
    explicit Source(Host& host) : host_(host) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        if (inflating_) inflateEnd(&stream_);
        if (owned_fd_) ::close(fd_);
    }

    bool open_path(const char* path, Error* error) {
        for (;;) {
            int fd, saved;
            {
                Released released(host_);  // a FIFO's open waits for a writer
                fd = ::open(path, O_RDONLY | O_CLOEXEC);
                saved = errno;
            }
            if (fd >= 0) {
                fd_ = fd;
                owned_fd_ = true;
                break;
            }
            if (saved != EINTR) return system_error(error, saved);
            if (!host_.poll()) return host_error(error);
        }
        return start(error);
    }

    bool open_fd(int fd, Error* error) {
        fd_ = fd;
        return start(error);
    }

    // About how many bytes read() will give, or 0.
    size_t size_hint() const noexcept { return size_hint_; }
    // Bytes taken from the file so far (compressed ones for gzip), and its
    // size: -1 when it is not a regular file.
    uint64_t bytes_read() const noexcept { return bytes_read_; }
    int64_t file_size() const noexcept { return file_size_; }

    // Up to size bytes into out: the count, 0 at the end, -1 with *error set.
    ptrdiff_t read(char* out, size_t size, Error* error) {
        size = std::min<size_t>(size, INT_MAX);
        if (!gzip_) {
            if (in_used_ < in_size_) {  // the bytes read to tell the kind of file
                size_t n = std::min(size, in_size_ - in_used_);
                std::memcpy(out, in_.get() + in_used_, n);
                in_used_ += n;
                return ptrdiff_t(n);
            }
            return read_raw(out, size, error);
        }
        return inflate_into(out, size, error);
    }

private:
    static constexpr size_t kInput = size_t(1) << 17;

    bool host_error(Error* error) {
        error->kind = Error::Kind::host;
        return false;
    }

    ptrdiff_t read_raw(char* out, size_t size, Error* error) {
        for (;;) {
            ssize_t got;
            int saved;
            {
                Released released(host_);
                got = ::read(fd_, out, size);
                saved = errno;
            }
            if (got >= 0) {
                bytes_read_ += uint64_t(got);
                return got;
            }
            if (saved != EINTR) {
                system_error(error, saved);
                return -1;
            }
            if (!host_.poll()) {
                host_error(error);
                return -1;
            }
        }
    }

    // Tops up the compressed input, keeping what is left of it.
    bool fill(Error* error) {
        if (stream_.avail_in > 0 && stream_.next_in != in_.get()) {
            std::memmove(in_.get(), stream_.next_in, stream_.avail_in);
        }
        stream_.next_in = in_.get();
        ptrdiff_t got = read_raw(reinterpret_cast<char*>(in_.get()) + stream_.avail_in, kInput - stream_.avail_in,
                                 error);
        if (got < 0) return false;
        if (got == 0) input_ended_ = true;
        stream_.avail_in += uInt(got);
        return true;
    }

    bool start(Error* error) {
        struct stat info;
        bool regular = fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
        if (regular) {
            size_hint_ = size_t(info.st_size);
            file_size_ = int64_t(info.st_size);
        }
        in_.reset(new unsigned char[kInput]);
        // Two bytes tell gzip from text; a pipe may hand over one at a time.
        while (in_size_ < 2) {
            ptrdiff_t got = read_raw(reinterpret_cast<char*>(in_.get()) + in_size_, kInput - in_size_, error);
            if (got < 0) return false;
            if (got == 0) break;
            in_size_ += size_t(got);
        }
        gzip_ = in_size_ >= 2 && in_[0] == 0x1f && in_[1] == 0x8b;
        if (!gzip_) return true;
        // A gzip member ends with its uncompressed size modulo 2**32.
        unsigned char trailer[4];
        ssize_t got = 0;
        if (regular && size_hint_ >= 18) {
            do {
                got = pread(fd_, trailer, 4, off_t(size_hint_ - 4));
            } while (got < 0 && errno == EINTR);
        }
        if (got == 4) {
            // Deflate expands at most about 1032 times: a larger claim is damage.
            size_t claimed = size_t(trailer[0]) | size_t(trailer[1]) << 8 | size_t(trailer[2]) << 16 |
                             size_t(trailer[3]) << 24;
            size_hint_ = std::max(size_hint_, std::min(claimed, 1032 * size_hint_));
        }
        stream_.next_in = in_.get();
        stream_.avail_in = uInt(in_size_);
        int status = inflateInit2(&stream_, 16 + MAX_WBITS);  // gzip wrapper only
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK) return gzip_error(error, "cannot start decompressing");
        inflating_ = true;
        return true;
    }

    bool gzip_error(Error* error, const char* what) {
        error->kind = Error::Kind::gzip;
        error->message = what;
        return false;
    }

    ptrdiff_t inflate_into(char* out, size_t size, Error* error) {
        if (finished_) return 0;
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = uInt(size);
        for (;;) {
            if (member_ended_) {
                // Another member may follow, as in `cat a.gz b.gz`; other bytes
                // after a member are ignored, as gzip -d does.
                while (stream_.avail_in < 2 && !input_ended_) {
                    if (!fill(error)) return -1;
                }
                if (stream_.avail_in < 2 || stream_.next_in[0] != 0x1f || stream_.next_in[1] != 0x8b) {
                    finished_ = true;
                    return ptrdiff_t(size - stream_.avail_out);
                }
                inflateReset(&stream_);
                member_ended_ = false;
            }
            if (stream_.avail_in == 0 && !input_ended_ && !fill(error)) return -1;
            int status;
            {
                Released released(host_);
                status = inflate(&stream_, Z_NO_FLUSH);
            }
            size_t produced = size - stream_.avail_out;
            switch (status) {
            case Z_STREAM_END:
                member_ended_ = true;
                if (produced == size) return ptrdiff_t(produced);
                continue;
            case Z_OK:
            case Z_BUF_ERROR:
                if (produced > 0) return ptrdiff_t(produced);
                if (stream_.avail_in == 0 && input_ended_) {
                    gzip_error(error, "gzip data ends early (a truncated file?)");
                    return -1;
                }
                continue;
            case Z_MEM_ERROR:
                throw std::bad_alloc();
            default:
                error->kind = Error::Kind::gzip;
                error->message = "not valid gzip data";
                if (stream_.msg) (error->message += ": ") += stream_.msg;
                return -1;
            }
        }
    }

    Host& host_;
    int fd_ = -1;
    bool owned_fd_ = false;
    size_t size_hint_ = 0;
    uint64_t bytes_read_ = 0;
    int64_t file_size_ = -1;
    std::unique_ptr<unsigned char[]> in_;
    size_t in_size_ = 0;  // plain files: bytes of in_ read ahead, of which
    size_t in_used_ = 0;  // these are handed out already
    bool gzip_ = false;
    bool inflating_ = false;
    bool input_ended_ = false;
    bool member_ended_ = false;
    bool finished_ = false;
    z_stream stream_{};
};

/* ------------------------------------------------------- Reader */

Reader::Reader(const Format& format, Host& host) : format_(format), host_(host), names_(new Names) {}

Reader::~Reader() = default;

bool Reader::read_path(const char* path, Error* error) {
    Source source(host_);
    return source.open_path(path, error) && run(source, error);
}

bool Reader::read_fd(int fd, Error* error) {
    Source source(host_);
    return source.open_fd(fd, error) && run(source, error);
}

bool Reader::fail(Error* error, const char* message, std::string_view token, bool as_bytes, bool with_token) {
    error->kind = Error::Kind::line;
    error->line = line_;
    error->message = message;
    error->has_token = with_token;
    if (with_token) {
        error->token.assign(token.substr(0, Error::kShownToken));
        error->token_as_bytes = as_bytes;
    }
    return false;
}

bool Reader::host_failed(Error* error) {
    error->kind = Error::Kind::host;
    error->line = line_;
    return false;
}

bool Reader::name_position(std::string_view token, int64_t* position, Error* error) {
    if (token.empty()) return fail(error, "empty node name");
    bool inserted;
    const int64_t fresh = n_names_;
    if (!format_.int_names) {
        *position = names_->texts.find_or_insert(token, fresh, &inserted);
        if (!inserted) return true;
        switch (host_.add_text_name(token)) {
        case Verdict::ok:
            ++n_names_;
            return true;
        case Verdict::invalid:
            return fail(error, "node name is not UTF-8:", token, true, true);
        case Verdict::failed:
            break;
        }
        return host_failed(error);
    }
    int64_t value;
    if (!parse_int64(token, &value)) {
        int64_t big_position = -1;
        switch (host_.odd_int_name(token, fresh, &value, &big_position)) {
        case Verdict::ok:
            break;
        case Verdict::invalid:
            return fail(error, "invalid int", token, false, true);
        case Verdict::failed:
            return host_failed(error);
        }
        if (big_position >= 0) {
            *position = big_position;
            if (big_position == fresh) ++n_names_;
            return true;
        }
    }
    *position = names_->ints.find_or_insert(value, fresh, &inserted);
    if (!inserted) return true;
    if (host_.add_int_name(value) != Verdict::ok) return host_failed(error);
    ++n_names_;
    return true;
}

bool Reader::parse_line(std::string_view text, Error* error) {
    if (!format_.comments.empty()) {
        size_t cut = text.find(format_.comments);
        if (cut != std::string_view::npos) text = text.substr(0, cut);
    }
    std::string_view field[3];
    size_t n_fields = 0;
    if (format_.delimiter.empty()) {
        size_t i = 0;
        for (;;) {
            while (i < text.size() && is_space(text[i])) ++i;
            if (i == text.size()) break;
            size_t start = i;
            while (i < text.size() && !is_space(text[i])) ++i;
            if (n_fields < 3) field[n_fields] = text.substr(start, i - start);
            ++n_fields;
        }
    } else {
        text = strip(text);
        while (!text.empty()) {
            size_t cut = text.find(format_.delimiter);
            if (n_fields < 3) field[n_fields] = strip(text.substr(0, cut));
            ++n_fields;
            if (cut == std::string_view::npos) break;
            text.remove_prefix(cut + format_.delimiter.size());
            if (text.empty()) {  // a trailing delimiter ends an empty field
                if (n_fields < 3) field[n_fields] = text;
                ++n_fields;
            }
        }
    }
    if (n_fields == 0) return true;
    if (n_fields != 2 && n_fields != 3) {
        std::string message = "expected 2 or 3 fields, found " + std::to_string(n_fields);
        return fail(error, message.c_str());
    }
    int64_t source, target;
    double weight = 1.0;
    if (!name_position(field[0], &source, error) || !name_position(field[1], &target, error)) return false;
    if (n_fields == 3) {
        switch (host_.parse_weight(field[2], &weight)) {
        case Verdict::ok:
            break;
        case Verdict::invalid:
            return fail(error, "invalid weight", field[2], false, true);
        case Verdict::failed:
            return host_failed(error);
        }
    }
    edges_.push(source, target, weight);
    return true;
}

bool Reader::report(const Source& source, Stage stage, Error* error) {
    const double now = clock_seconds();
    if (stage == Stage::block && now - last_progress_s_ < progress_interval_s_) return true;
    last_progress_s_ = now;
    uint64_t done = source.bytes_read();
    int64_t total = source.file_size();
    if (total >= 0 && done > uint64_t(total)) total = int64_t(done);  // the file grew meanwhile
    // At the end the whole file counts as read, bytes after the last gzip member included.
    if (stage == Stage::end && total >= 0) done = uint64_t(total);
    if (!host_.progress(done, total)) return host_failed(error);
    return true;
}

void Reader::maybe_merge() {
    if (edges_.size() < next_merge_) return;
    const size_t before = edges_.size();
    try {
        edges_.merge_repeats(size_t(n_names_));
        ++merges_;
    } catch (const std::bad_alloc&) {
        // No room for the merge's scratch: the read goes on, and fails only if
        // the columns themselves cannot grow.
    }
    // A merge that found few repeats costs a pass for little: the next waits
    // until the columns are five times as large. Either way the columns stay
    // within five times the distinct edges plus a chunk.
    const size_t after = edges_.size();
    const size_t factor = 8 * (before - after) < before ? 4 : 1;
    next_merge_ = after + std::max(merge_chunk_, factor * after);
}

bool Reader::run(Source& source, Error* error) {
    // Room for the edges up front, so that growing never copies them; a line has
    // rarely fewer than 8 bytes, and pages that stay unused are never touched
    // (merging keeps the columns within the distinct edges plus a chunk).
    if (progress_ && !report(source, Stage::start, error)) return false;
    constexpr size_t kMostReserved = size_t(1) << 27;  // beyond that, growing copies
    try {
        edges_.reserve(std::min(source.size_hint() / 8 + 16, kMostReserved));
    } catch (const std::bad_alloc&) {
    }
    // buffer[begin, end) is the unfinished line and the text after it;
    // [begin, scanned) holds no line feed, so no byte is searched twice.
    constexpr size_t kLargest = kMaxLineBytes + 2 * kBlock;
    // A small file needs no more than its size (one byte more sees the end).
    size_t hint = source.size_hint();
    std::vector<char> buffer(hint > 0 && hint < kBlock ? std::max<size_t>(hint + 1, 4096) : kBlock);
    size_t begin = 0, scanned = 0, end = 0;
    for (;;) {
        if (end == buffer.size()) {
            size_t kept = end - begin;
            if (2 * kept > buffer.size() && buffer.size() < kLargest) {
                // Growing whenever the line fills half the buffer keeps the
                // copying linear in the line's length.
                std::vector<char> larger(std::min(2 * buffer.size(), kLargest));
                std::memcpy(larger.data(), buffer.data() + begin, kept);
                buffer.swap(larger);
            } else {
                std::memmove(buffer.data(), buffer.data() + begin, kept);
            }
            scanned -= begin;
            end = kept;
            begin = 0;
        }
        ptrdiff_t got = source.read(buffer.data() + end, std::min(buffer.size() - end, kBlock), error);
        if (got < 0) {
            error->line = line_ + 1;
            return false;
        }
        end += size_t(got);
        const char* data = buffer.data();
        while (const char* newline = static_cast<const char*>(std::memchr(data + scanned, '\n', end - scanned))) {
            size_t stop = size_t(newline - data);
            ++line_;
            if (stop - begin > kMaxLineBytes) return fail(error, "line longer than 64 MiB (67108864 bytes)");
            if (!parse_line(std::string_view(data + begin, stop - begin), error)) return false;
            begin = scanned = stop + 1;
        }
        scanned = end;
        if (end - begin > kMaxLineBytes) {
            ++line_;
            return fail(error, "line longer than 64 MiB (67108864 bytes)");
        }
        if (got == 0) {
            if (begin != end) {  // a last line without a line feed
                ++line_;
                if (!parse_line(std::string_view(data + begin, end - begin), error)) return false;
            }
            return !progress_ || report(source, Stage::end, error);
        }
        maybe_merge();
        if (!host_.poll()) return host_failed(error);
        if (progress_ && !report(source, Stage::block, error)) return false;
    }
}

}  // namespace norvane::edge_list
