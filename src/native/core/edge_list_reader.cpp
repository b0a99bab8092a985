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

// A decimal number: [+-], digits with an optional fraction, an optional exponent.
bool is_number(std::string_view token) noexcept {
    size_t i = 0, n = token.size();
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && unsigned(token[i]) - '0' <= 9) ++i, ++digits;
    if (i < n && token[i] == '.') {
        ++i;
        while (i < n && unsigned(token[i]) - '0' <= 9) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < n && unsigned(token[i]) - '0' <= 9) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == n;
}

// UTF-8 as far as the bytes go; a sequence cut by the end counts as valid
// when more bytes follow.
bool valid_utf8(const unsigned char* data, size_t size, bool cut) noexcept {
    for (size_t i = 0; i < size;) {
        unsigned char c = data[i];
        size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (extra == 4) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= size) return cut;
            if ((data[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// How much of a file's start sniff_kind reads.
constexpr size_t kSniffWindow = 4096;

// What the first bytes of a file say it is, when that is not text: a message
// naming the kind and what to do instead, or null.
const char* sniff_kind(const unsigned char* data, size_t size, bool whole) noexcept {
    auto starts = [&](const char* magic, size_t length) {
        return size >= length && std::memcmp(data, magic, length) == 0;
    };
    if (starts("PAR1", 4)) {
        return "a Parquet file, not a text edge list: pass format='parquet' (--input-format parquet on the "
               "command line)";
    }
    if (starts("ARROW1", 6) || starts("FEA1", 4) || starts("\xff\xff\xff\xff", 4)) {
        return "an Arrow IPC (Feather) file, not a text edge list: pass format='arrow' (--input-format arrow on the "
               "command line)";
    }
    if (starts("PK\x03\x04", 4) || starts("PK\x05\x06", 4)) {
        return "a zip archive, not a text edge list: unzip it and read the file inside (gzip is read as it is)";
    }
    if ((starts("BZh", 3) && size >= 10 && std::memcmp(data + 4, "1AY&SY", 6) == 0) ||
        starts("\xfd" "7zXZ\x00", 6) || starts("\x28\xb5\x2f\xfd", 4)) {
        return "bzip2, xz or zstd data, not a text edge list: decompress it first (gzip is read as it is)";
    }
    if (starts("SQLite format 3\x00", 16) || starts("\x89HDF\r\n\x1a\n", 8) || starts("\x93NUMPY", 6)) {
        return "a database or array file (SQLite, HDF5 or NumPy), not a text edge list: export its edges as text, "
               "Parquet or Arrow";
    }
    // Text may hold a stray NUL or a byte that is not UTF-8 (the line is then
    // named), but hardly both near its start.
    size_t window = std::min<size_t>(size, kSniffWindow);
    if (std::memchr(data, 0, window) && !valid_utf8(data, window, !whole || window < size)) {
        return "binary data, not a text edge list: pass a text edge list, or format='parquet' or 'arrow' for "
               "those files";
    }
    return nullptr;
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
    // What sniff_kind looks at: the magic numbers need sixteen bytes, the test
    // for binary data its whole window, whichever way the bytes arrive.
    static constexpr size_t kSniffed = kSniffWindow;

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
        // The first bytes tell gzip from text and text from other kinds of file;
        // a pipe may hand them over a few at a time, and the verdict must not
        // depend on how many came at once.
        bool whole = false;
        while (in_size_ < kSniffed) {
            ptrdiff_t got = read_raw(reinterpret_cast<char*>(in_.get()) + in_size_, kInput - in_size_, error);
            if (got < 0) return false;
            if (got == 0) {
                whole = true;
                break;
            }
            in_size_ += size_t(got);
        }
        gzip_ = in_size_ >= 2 && in_[0] == 0x1f && in_[1] == 0x8b;
        if (!gzip_) {
            if (const char* kind = sniff_kind(in_.get(), in_size_, whole)) {
                error->kind = Error::Kind::kind;
                error->message = kind;
                return false;
            }
            return true;
        }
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
    error->line = record_line_;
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
    error->line = record_line_;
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

void Reader::split_whitespace(std::string_view text) {
    size_t i = 0;
    for (;;) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i == text.size()) break;
        size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        keep(text.substr(start, i - start));
    }
}

void Reader::split_delimited(std::string_view text) {
    text = strip(text);
    while (!text.empty()) {
        size_t cut = text.find(format_.delimiter);
        keep(strip(text.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + format_.delimiter.size());
        if (text.empty()) keep(text);  // a trailing delimiter ends an empty field
    }
}

// RFC 4180 fields: a field that starts with the quote (after whitespace) runs
// to the quote that is not doubled, and may hold delimiters, line feeds and
// the comment string; a quote elsewhere is an ordinary character. Unquoted
// fields are stripped of whitespace, as without quoting.
Reader::Split Reader::split_quoted(std::string_view text, size_t* bad_at) {
    const std::string_view delimiter = format_.delimiter;
    const std::string_view comments = format_.comments;
    const char quote = format_.quote;
    auto at = [&](size_t i, std::string_view what) {
        return !what.empty() && text.compare(i, what.size(), what) == 0;
    };
    text = strip(text);
    if (text.empty() || at(0, comments)) return Split::done;
    size_t i = 0;
    for (;;) {
        while (i < text.size() && is_space(text[i]) && !at(i, delimiter)) ++i;
        if (i == text.size() || text[i] != quote) {
            size_t start = i;
            bool last = true;
            // Only where a delimiter or the comment string starts is there
            // anything to compare.
            const char stops[] = {delimiter[0], comments.empty() ? delimiter[0] : comments[0], '\0'};
            for (; (i = text.find_first_of(std::string_view(stops, 2), i)) != std::string_view::npos; ++i) {
                if (at(i, delimiter)) {
                    last = false;
                    break;
                }
                if (at(i, comments)) break;
            }
            if (i == std::string_view::npos) i = text.size();
            keep(strip(text.substr(start, i - start)));
            if (last) return Split::done;
            i += delimiter.size();
            continue;
        }
        const size_t start = ++i;
        bool doubled = false;
        for (;;) {
            size_t close = text.find(quote, i);
            if (close == std::string_view::npos) return Split::open_quote;
            if (close + 1 < text.size() && text[close + 1] == quote) {
                doubled = true;
                i = close + 2;
                continue;
            }
            i = close;
            break;
        }
        std::string_view field = text.substr(start, i - start);
        ++i;
        if (doubled && n_fields_ < keep_) {
            if (unquoted_.size() <= n_fields_) unquoted_.resize(n_fields_ + 1);
            std::string& plain = unquoted_[n_fields_];
            plain.clear();
            for (size_t k = 0; k < field.size(); ++k) {
                plain.push_back(field[k]);
                if (field[k] == quote) ++k;  // the second of a pair
            }
            field = plain;
        }
        keep(field);
        while (i < text.size() && is_space(text[i]) && !at(i, delimiter)) ++i;
        if (i == text.size() || at(i, comments)) return Split::done;
        if (!at(i, delimiter)) {
            *bad_at = i;
            return Split::bad_quote;
        }
        i += delimiter.size();
    }
}

bool Reader::parse_line(std::string_view text, bool at_end, bool* incomplete, Error* error) {
    fields_.clear();
    n_fields_ = 0;
    *incomplete = false;
    if (format_.quote && !format_.delimiter.empty()) {
        size_t bad_at = 0;
        switch (split_quoted(text, &bad_at)) {
        case Split::done:
            break;
        case Split::open_quote:
            if (!at_end) {
                *incomplete = true;
                return true;
            }
            return fail(error, "a quoted field is not closed by the end of the file");
        case Split::bad_quote:
            return fail(error, "text after the closing quote of a field:", strip(text).substr(bad_at), false,
                        true);
        }
    } else {
        if (!format_.comments.empty()) {
            size_t cut = text.find(format_.comments);
            if (cut != std::string_view::npos) text = text.substr(0, cut);
        }
        if (format_.delimiter.empty()) {
            split_whitespace(text);
        } else {
            split_delimited(text);
        }
    }
    if (n_fields_ == 0) return true;
    ++records_;
    if (!columns_ready_) return first_record(error);
    return edge_record(error);
}

namespace {

// name, or 'name' shown as repr() shows a str without quotes in it.
void append_shown(std::string* out, std::string_view name) {
    out->push_back('\'');
    out->append(name.substr(0, Error::kShownToken));
    out->push_back('\'');
}

}  // namespace

// Settles the columns with the header, or with the first record when there is none.
bool Reader::resolve_columns(bool header, Error* error) {
    const Column* columns[] = {&format_.source, &format_.target, &format_.weight};
    int64_t* positions[] = {&source_at_, &target_at_, &weight_at_};
    const char* roles[] = {"source", "target", "weight"};
    for (int k = 0; k < 3; ++k) {
        const Column& column = *columns[k];
        int64_t& position = *positions[k];
        position = column.position;
        std::string message;
        if (column.position == Column::kByName) {
            if (!header) {
                message = std::string("the ") + roles[k] + " column is chosen by name, ";
                append_shown(&message, column.name);
                message += format_.header == Header::guess
                               ? ", but the first record is not a header (its fields are all numbers): pass header=True"
                               : ", but the file has no header: pass header=True, or choose columns by position";
                return fail(error, message.c_str());
            }
            for (size_t i = 0; i < fields_.size(); ++i) {
                if (fields_[i] != column.name) continue;
                if (position >= 0) {
                    message = "column ";
                    append_shown(&message, column.name);
                    message += " appears twice in the header";
                    return fail(error, message.c_str());
                }
                position = int64_t(i);
            }
            if (position < 0) {
                message = "the header has no " + std::string(roles[k]) + " column ";
                append_shown(&message, column.name);
                message += "; its columns are";
                for (size_t i = 0; i < fields_.size() && i < 20; ++i) {
                    message += i ? ", " : " ";
                    append_shown(&message, fields_[i]);
                }
                if (fields_.size() > 20) message += ", ...";
                return fail(error, message.c_str());
            }
        } else if (header && position >= 0 && size_t(position) >= fields_.size()) {
            message = "the header has " + std::to_string(fields_.size()) + " columns, so no " + roles[k] +
                      " column at position " + std::to_string(position);
            return fail(error, message.c_str());
        }
    }
    if (header) {
        width_ = fields_.size();
        if (weight_at_ == Column::kAuto) {
            weight_at_ = width_ == 3 && source_at_ != 2 && target_at_ != 2 ? 2 : Column::kNone;
        }
    }
    needed_ = size_t(std::max({source_at_, target_at_, weight_at_}) + 1);
    keep_ = std::max<size_t>(needed_, 3);
    columns_ready_ = true;
    return true;
}

bool Reader::first_record(Error* error) {
    bool header = format_.header == Header::present;
    if (format_.header == Header::guess) {
        header = !std::all_of(fields_.begin(), fields_.end(), is_number);
    }
    if (!resolve_columns(header, error)) return false;
    if (header) return true;
    if (format_.header == Header::check) {
        // Fields that are no numbers, where a header has its column names.
        bool words = true;
        for (int64_t at : {source_at_, target_at_, weight_at_ == Column::kAuto ? int64_t(2) : weight_at_}) {
            if (at >= 0 && size_t(at) < fields_.size() && is_number(fields_[size_t(at)])) words = false;
        }
        if (words) {
            suspect_ = true;
            suspect_line_ = record_line_;
            suspect_shown_.clear();
            for (size_t i = 0; i < fields_.size(); ++i) {
                if (i) suspect_shown_ += ", ";
                append_shown(&suspect_shown_, fields_[i]);
            }
            if (format_.int_names) return header_error(error);  // no id is a number
        }
    }
    return edge_record(error);
}

bool Reader::header_error(Error* error) {
    record_line_ = suspect_line_;
    std::string message = "looks like a header (" + suspect_shown_ +
                          "), not an edge: pass header=True to skip it, or header=False to read it as an edge "
                          "(--header, --no-header on the command line)";
    return fail(error, message.c_str());
}

bool Reader::width_error(Error* error) {
    std::string message;
    if (width_ > 0) {
        message = "expected " + std::to_string(width_) + " fields, as the header has, found ";
    } else if (weight_at_ == Column::kAuto && (n_fields_ < 2 || n_fields_ > 3)) {
        message = "expected 2 or 3 fields, found ";
    } else if (weight_at_ == Column::kAuto) {
        message = "expected " + std::to_string(std::max(source_at_, target_at_) + 1) + " fields, found ";
    } else {
        message = "expected at least " + std::to_string(needed_) + " fields, found ";
    }
    message += std::to_string(n_fields_);
    return fail(error, message.c_str());
}

bool Reader::edge_record(Error* error) {
    int64_t weight_at = weight_at_;
    if (width_ > 0) {
        if (n_fields_ != width_) return width_error(error);
    } else if (weight_at == Column::kAuto) {
        if (n_fields_ != 2 && n_fields_ != 3) return width_error(error);
        weight_at = n_fields_ == 3 && source_at_ != 2 && target_at_ != 2 ? 2 : Column::kNone;
        if (size_t(std::max(source_at_, target_at_)) >= n_fields_) return width_error(error);
    } else if (n_fields_ < needed_) {
        return width_error(error);
    }
    const std::string_view source_text = fields_[size_t(source_at_)];
    const std::string_view target_text = fields_[size_t(target_at_)];
    if (suspect_ && others_numeric_ && records_ > 1) {
        others_numeric_ = is_number(source_text) && is_number(target_text);
    }
    int64_t source, target;
    double weight = 1.0;
    if (!name_position(source_text, &source, error) || !name_position(target_text, &target, error)) return false;
    if (weight_at >= 0) {
        switch (host_.parse_weight(fields_[size_t(weight_at)], &weight)) {
        case Verdict::ok:
            break;
        case Verdict::invalid:
            if (suspect_ && records_ == 1) return header_error(error);
            return fail(error, "invalid weight", fields_[size_t(weight_at)], false, true);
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
    // A quoted field that holds line feeds keeps its record open: begin stays
    // at the record's start, and `open_from` (relative to begin) is where its
    // latest line starts. Only a line with a quote in it can close the field,
    // so no other line makes the record be parsed again.
    bool open = false;
    size_t open_from = 0;
    bool incomplete = false;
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
            if (!open) record_line_ = line_;
            if (stop - begin > kMaxLineBytes) return fail(error, "line longer than 64 MiB (67108864 bytes)");
            if (open && !std::memchr(data + begin + open_from, format_.quote, stop - begin - open_from)) {
                open_from = stop + 1 - begin;
                scanned = stop + 1;
                continue;
            }
            if (!parse_line(std::string_view(data + begin, stop - begin), false, &incomplete, error)) return false;
            if (incomplete) {
                open = true;
                open_from = stop + 1 - begin;
                scanned = stop + 1;
                continue;
            }
            open = false;
            begin = scanned = stop + 1;
        }
        scanned = end;
        if (end - begin > kMaxLineBytes) {
            ++line_;
            if (!open) record_line_ = line_;
            return fail(error, "line longer than 64 MiB (67108864 bytes)");
        }
        if (got == 0) {
            if (begin != end) {  // a last line without a line feed, or a record still open
                if (!open || end - begin > open_from) ++line_;
                if (!open) record_line_ = line_;
                if (!parse_line(std::string_view(data + begin, end - begin), true, &incomplete, error)) return false;
            }
            if (suspect_ && others_numeric_ && records_ > 1) return header_error(error);
            return !progress_ || report(source, Stage::end, error);
        }
        maybe_merge();
        if (!host_.poll()) return host_failed(error);
        if (progress_ && !report(source, Stage::block, error)) return false;
    }
}

}  // namespace norvane::edge_list
