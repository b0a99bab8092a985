// The edge-list reader: text, plain or gzip (told apart by content), parsed
// into distinct names and the edges between their positions. No Python here:
// the caller makes the name objects, parses odd numbers and answers signals
// through a Host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bulk_load.hpp"

namespace norvane::edge_list {

// The longest line accepted, its line end not counted: anything longer is an
// error, not a buffer that grows without end (/dev/zero).
inline constexpr size_t kMaxLineBytes = size_t(64) << 20;

// A column of the file: a position, a name in the header, or one of the marks.
struct Column {
    static constexpr int64_t kByName = -1;  // the header's column called `name`
    static constexpr int64_t kNone = -2;    // weight only: every edge weighs 1.0
    static constexpr int64_t kAuto = -3;    // weight only: the third of exactly three fields
    int64_t position = kAuto;
    std::string name;
};

enum class Header {
    absent,   // every record is an edge
    present,  // the first record names the columns
    guess,    // a header unless every field of the first record is a number (.csv, .tsv)
    check,    // no header, but a first record that looks like one is an error:
              // its fields are not numbers while the other records' ids all are
};

struct Format {
    bool int_names = false;
    std::string comments;   // empty: no comments
    std::string delimiter;  // empty: runs of whitespace
    // With a delimiter: RFC 4180 quoting by this character (doubled inside a
    // quoted field, which may hold delimiters and line feeds); 0: none.
    char quote = 0;
    Header header = Header::absent;
    Column source{0, {}};
    Column target{1, {}};
    Column weight{Column::kAuto, {}};
};

enum class Verdict {
    ok,
    invalid,  // the token is malformed: the reader reports it with its line
    failed,   // the host failed and holds its own error
};

// What the reader asks of its caller, which owns the names: the reader only
// numbers them 0, 1, ... in order of first appearance, and calls the host once
// for each new one.
class Host {
public:
    virtual ~Host() = default;
    // A new str name; invalid if it is not UTF-8.
    virtual Verdict add_text_name(std::string_view token) = 0;
    // A new int name.
    virtual Verdict add_int_name(int64_t value) = 0;
    // A name that is not [+-]digits within int64, to be parsed as by int().
    // A value within int64 comes back in *value, with *position = -1, and the
    // reader numbers it. A larger one the host numbers itself: *position, which
    // is `fresh` if the host added it as a new name.
    virtual Verdict odd_int_name(std::string_view token, int64_t fresh, int64_t* value, int64_t* position) = 0;
    virtual Verdict parse_weight(std::string_view token, double* weight) = 0;
    // Around system calls and decompression, which may block or take a while:
    // the host may let other threads run meanwhile. The reader calls nothing
    // else of the host in between.
    virtual void release() noexcept {}
    virtual void reacquire() noexcept {}
    // Called between blocks of input (at most every MiB) and after a system
    // call that a signal interrupted; false stops the read with the host's error.
    virtual bool poll() { return true; }
    // With Reader::report_progress(): bytes of the file read so far (for gzip,
    // compressed bytes) and the file's size, -1 when it has none (a pipe).
    // False stops the read with the host's error.
    virtual bool progress(uint64_t /*done*/, int64_t /*total*/) { return true; }
};

struct Error {
    enum class Kind {
        none,
        host,    // the host's own error
        line,    // a malformed line: message, and the token if there is one
        system,  // a failed system call: error_number
        gzip,    // damaged gzip data: message
        kind,    // not a text edge list at all: message says what it looks like
    };
    Kind kind = Kind::none;
    int64_t line = 0;
    int error_number = 0;
    std::string message;
    bool has_token = false;  // line: the message goes on with the token's repr
    std::string token;       // at most kShownToken bytes of it
    bool token_as_bytes = false;

    static constexpr size_t kShownToken = 200;
};

class Source;

// Reads one edge list into names() and edges(). May throw std::bad_alloc.
class Reader {
public:
    Reader(const Format& format, Host& host);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads the file at path (a FIFO, /dev/stdin and the like included) to its
    // end; false with *error set.
    bool read_path(const char* path, Error* error);
    // The same from an open descriptor, which stays open.
    bool read_fd(int fd, Error* error);

    // Repeated edges are merged as the columns grow, once they hold this many
    // edges more than at the last merge (or twice as many, five times after a
    // merge that found few repeats, if that is more), so that memory follows
    // the distinct edges plus this chunk.
    // Calls Host::progress() once the file is open, then whenever `interval_s`
    // seconds have passed at the end of a block of input, and once at the end
    // of a successful read with the whole file done. Off by default.
    void report_progress(double interval_s) noexcept {
        progress_ = true;
        progress_interval_s_ = interval_s;
    }

    void set_merge_chunk(size_t edges) noexcept {
        merge_chunk_ = edges < 1 ? 1 : edges;
        next_merge_ = edges_.size() + merge_chunk_;
    }

    // The edges in file order, repeats possibly merged already (bulk_add()
    // merges the rest the same way).
    EdgeColumns& edges() noexcept { return edges_; }
    size_t name_count() const noexcept { return size_t(n_names_); }
    int64_t line_count() const noexcept { return line_; }
    size_t merges() const noexcept { return merges_; }

private:
    bool run(Source& source, Error* error);
    bool parse_line(std::string_view text, bool at_end, bool* incomplete, Error* error);
    void keep(std::string_view field) {
        if (n_fields_ < keep_) fields_.push_back(field);
        ++n_fields_;
    }
    void split_whitespace(std::string_view text);
    void split_delimited(std::string_view text);
    enum class Split { done, open_quote, bad_quote };
    Split split_quoted(std::string_view text, size_t* bad_at);
    bool first_record(Error* error);
    bool resolve_columns(bool header, Error* error);
    bool edge_record(Error* error);
    bool width_error(Error* error);
    bool header_error(Error* error);
    bool name_position(std::string_view token, int64_t* position, Error* error);
    bool fail(Error* error, const char* message, std::string_view token = {}, bool as_bytes = false,
              bool with_token = false);
    bool host_failed(Error* error);
    void maybe_merge();
    enum class Stage { start, block, end };
    bool report(const Source& source, Stage stage, Error* error);

    class Names;
    const Format format_;
    Host& host_;
    std::unique_ptr<Names> names_;
    EdgeColumns edges_;
    int64_t n_names_ = 0;
    int64_t line_ = 0;
    int64_t record_line_ = 0;  // where the record being parsed starts
    // The fields of the record being parsed (at most keep_ of them, n_fields_
    // counted): views into the line, or into unquoted_ for a quoted field with
    // doubled quotes, one string per field so that no view moves: a deque,
    // because growing a vector would move the strings and with them the
    // characters of a short one, which it keeps inside itself.
    std::vector<std::string_view> fields_;
    std::deque<std::string> unquoted_;
    size_t n_fields_ = 0;
    size_t keep_ = SIZE_MAX;
    // The columns, once the first record has settled them: positions, the
    // weight's possibly a Column mark; width_ > 0 is the header's width.
    bool columns_ready_ = false;
    int64_t source_at_ = 0, target_at_ = 1, weight_at_ = Column::kAuto;
    size_t width_ = 0;
    size_t needed_ = 2;
    // Header::check: the first record looked like a header; it is one if every
    // later record's ids are numbers.
    bool suspect_ = false;
    bool others_numeric_ = true;
    int64_t records_ = 0;
    int64_t suspect_line_ = 0;
    std::string suspect_shown_;
    size_t merge_chunk_ = size_t(1) << 22;
    size_t next_merge_ = size_t(1) << 22;
    size_t merges_ = 0;
    bool progress_ = false;
    double progress_interval_s_ = 0.1;
    double last_progress_s_ = 0.0;  // steady-clock seconds
};

}  // namespace norvane::edge_list
