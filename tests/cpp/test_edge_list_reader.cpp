// The edge-list reader on its own: parsing, merging of repeated edges as the
// columns grow, the line limit, short reads, gzip by content, signals.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "edge_list_reader.hpp"

namespace {

using norvane::EdgeColumns;
using norvane::edge_list::Error;
using norvane::edge_list::Format;
using norvane::edge_list::Host;
using norvane::edge_list::kMaxLineBytes;
using norvane::edge_list::Reader;
using norvane::edge_list::Verdict;

// Names as strings; int names beyond int64 numbered by the host, as the graph
// module does with Python ints.
class TestHost : public Host {
public:
    // The index of a name here is the node number found in the edge columns, which is how edges_of
    // turns numbers back into names. A name must therefore be pushed once, at the moment it is
    // numbered, and never moved.
    std::vector<std::string> names;
    int polls = 0;
    // Calls are counted from 1, so the default of -1 never matches and polling goes on succeeding.
    int poll_fails_at = -1;  // the poll call that returns false, if any
    // Compared with the count of names held so far, so it counts from 0: a value of 2 lets two
    // names in and fails the third.
    int fail_at_name = -1;   // the new name whose call fails, if any

    // Both refusals come before the push, so a name that fails or is invalid leaves names as it
    // was.
    Verdict add_text_name(std::string_view token) override {
        if (int(names.size()) == fail_at_name) return Verdict::failed;
        for (unsigned char c : token) {
            if (c >= 0x80) return Verdict::invalid;  // ASCII only stands in for UTF-8 here
        }
        names.emplace_back(token);
        return Verdict::ok;
    }
    Verdict add_int_name(int64_t value) override {
        if (int(names.size()) == fail_at_name) return Verdict::failed;
        names.push_back(std::to_string(value));
        return Verdict::ok;
    }
    // Takes just tokens of 19 or more decimal digits, 19 being the length of the largest int64; a
    // token such as "x" is invalid and ends up as the "invalid int" error. fresh is the number to
    // hand out if the token is new. The unnamed pointer is left unwritten, and position is the
    // result.
    Verdict odd_int_name(std::string_view token, int64_t fresh, int64_t*, int64_t* position) override {
        if (token.size() < 19 || token.find_first_not_of("0123456789") != std::string_view::npos) {
            return Verdict::invalid;
        }
        // emplace leaves an existing entry alone, so a token seen before gets back the number of
        // its first use, and its name is pushed only the first time.
        auto [it, inserted] = big_.emplace(std::string(token), fresh);
        if (inserted) names.emplace_back(token);
        *position = it->second;
        return Verdict::ok;
    }
    Verdict parse_weight(std::string_view token, double* weight) override {
        // strtod needs a terminated string, which a string_view does not promise, hence the copy.
        std::string text(token);
        char* end = nullptr;
        *weight = std::strtod(text.c_str(), &end);
        // The whole token must be consumed: "abc" stops at the "a" and is invalid. An empty token
        // needs its own test, because there end points at the terminator straight away. The weight
        // is written even when the verdict is invalid.
        return !text.empty() && *end == '\0' ? Verdict::ok : Verdict::invalid;
    }
    // Fails on one call exactly, the one numbered poll_fails_at; if the reader polled again after
    // that, it would get true and polls would show the extra call.
    bool poll() override { return ++polls != poll_fails_at; }

private:
    // Keyed by the token as written, with the node number given at first sight as the value.
    std::map<std::string, int64_t> big_;
};

// An edge by names rather than numbers, so that results of different reads, and hand-written
// expectations, can be compared directly.
struct Edge {
    std::string source, target;
    double weight;
    // Weights are compared bit by bit: 0.0 and -0.0 count as different, and a NaN equals another
    // with the same bits, so a merge that altered a weight in any way would show.
    bool operator==(const Edge& o) const {
        return source == o.source && target == o.target && std::memcmp(&weight, &o.weight, sizeof weight) == 0;
    }
};

// GoogleTest finds this operator when it prints a failed comparison, so a mismatch shows names and
// weights rather than raw bytes.
std::ostream& operator<<(std::ostream& out, const Edge& e) {
    return out << "(" << e.source << ", " << e.target << ", " << e.weight << ")";
}

// The reader's edges with repeats merged, by name.
std::vector<Edge> edges_of(Reader& reader, const TestHost& host) {
    // A reference, so the merge below changes the reader's own columns. It is needed even after a
    // read that merged along the way, since lines added after the last of those merges may still
    // repeat earlier edges.
    EdgeColumns& columns = reader.edges();
    columns.merge_repeats(reader.name_count());
    std::vector<Edge> edges;
    for (size_t i = 0; i < columns.size(); ++i) {
        // at() throws if a column holds a number with no name, instead of reading past the end.
        // The weight column is read only when weighted is set; without it an edge counts 1.0.
        edges.push_back({host.names.at(columns.source[i]), host.names.at(columns.target[i]),
                         columns.weighted ? columns.weight[i] : 1.0});
    }
    return edges;
}

// What adding the edges one by one gives: first place, last weight.
std::vector<Edge> merged(const std::vector<Edge>& raw) {
    std::vector<Edge> out;
    // Maps a pair of names to the place of its edge in out. For (1,2,3), (2,1,1), (1,2,4) the
    // third edge finds place 0 and overwrites the weight, giving (1,2,4), (2,1,1); direction
    // matters, so (2,1) stays apart.
    std::map<std::pair<std::string, std::string>, size_t> at;
    for (const Edge& e : raw) {
        auto [it, inserted] = at.emplace(std::make_pair(e.source, e.target), out.size());
        if (inserted) {
            out.push_back(e);
        } else {
            out[it->second].weight = e.weight;
        }
    }
    return out;
}

// A file descriptor on an in-memory copy of data (a regular file to fstat).
int memory_file(const std::string& data) {
    int fd = memfd_create("edges", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    // Writing left the offset at the end, where a read would see an empty file. The caller owns
    // the descriptor and must close it.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A pipe whose writer hands data over in pieces of `piece` bytes, pausing
// `pause` between them; join() after the read.
class SlowPipe {
public:
    // The writing is done on a thread of its own because a pipe holds a limited amount: writing a
    // long text here, before anyone reads, would block for good.
    SlowPipe(std::string data, size_t piece, std::chrono::microseconds pause = {}) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_fd = fds[0];
        // The text is moved into the thread's function, since the constructor's parameter is gone
        // before the writer is done.
        writer_ = std::thread([data = std::move(data), piece, pause, fd = fds[1]] {
            for (size_t at = 0; at < data.size(); at += piece) {
                size_t n = std::min(piece, data.size() - at);
                // write() may take fewer bytes than asked, so the piece is finished in a loop, and
                // an interrupted call is tried again.
                for (size_t done = 0; done < n;) {
                    ssize_t w = write(fd, data.data() + at + done, n - done);
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) break;
                    done += size_t(w);
                }
                if (pause.count()) std::this_thread::sleep_for(pause);
            }
            // Closing the write end is what gives the reader its end of file; without it the last
            // read would wait forever.
            close(fd);
        });
    }
    // The join comes before the close, because writing to a pipe with no read end raises SIGPIPE.
    // It also means that a test which stops reading early must first empty the pipe if the writer
    // may still be blocked on it.
    ~SlowPipe() {
        if (writer_.joinable()) writer_.join();
        close(read_fd);
    }
    // Owned by this object and closed by the destructor, so tests pass it on but do not close it.
    int read_fd;

private:
    std::thread writer_;
};

std::string gzip(const std::string& text, int level = 6) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflate is called once with Z_FINISH, which reaches Z_STREAM_END only if the whole result
    // fits, so the buffer is sized by deflateBound with some slack and cut to total_out
    // afterwards.
    std::string out(deflateBound(&z, uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What one read produced. The edges stay empty after a failure, while the names are filled in
// either way, so a test can see how far a failed read got.
struct Outcome {
    bool ok;
    Error error;
    std::vector<Edge> edges;
    std::vector<std::string> names;
};

// A test passes its own host when it wants to inject a failure or look at the poll count
// afterwards; otherwise a fresh local one is used. A chunk of 0 leaves the reader's own merge
// chunk in place. The descriptor is left open for the caller.
Outcome read_fd(int fd, const Format& format = {}, size_t chunk = 0, TestHost* given = nullptr) {
    TestHost local;
    TestHost& host = given ? *given : local;
    Reader reader(format, host);
    if (chunk) reader.set_merge_chunk(chunk);
    Outcome outcome;
    outcome.ok = reader.read_fd(fd, &outcome.error);
    if (outcome.ok) outcome.edges = edges_of(reader, host);
    outcome.names = host.names;
    return outcome;
}

// Reads from a regular file held in memory, so the size is known up front, unlike the reads
// through SlowPipe.
Outcome read_text(const std::string& data, const Format& format = {}, size_t chunk = 0) {
    int fd = memory_file(data);
    Outcome outcome = read_fd(fd, format, chunk);
    close(fd);
    return outcome;
}

Format ints() {
    Format format;
    format.int_names = true;
    format.comments = "#";
    return format;
}

// An empty delimiter splits fields at runs of whitespace, and an empty comment string turns
// comments off, so that "#b" can be a name.
Format texts(std::string comments = "#", std::string delimiter = "") {
    Format format;
    format.comments = std::move(comments);
    format.delimiter = std::move(delimiter);
    return format;
}

// A delimited, quoted format with the given header rule and columns.
Format csv(norvane::edge_list::Header header = norvane::edge_list::Header::guess, std::string delimiter = ",",
           norvane::edge_list::Column source = {0, {}}, norvane::edge_list::Column target = {1, {}},
           norvane::edge_list::Column weight = {norvane::edge_list::Column::kAuto, {}}) {
    // Columns are given by position from 0, or by kByName with a header name. With the weight left
    // at kAuto, a third of three columns is taken as the weight, but a header of four columns
    // gives none, as the cases below expect.
    Format format = texts("#", std::move(delimiter));
    format.quote = '"';
    format.header = header;
    format.source = std::move(source);
    format.target = std::move(target);
    format.weight = std::move(weight);
    return format;
}

// With this rule the reader refuses input whose first line looks like a header instead of
// guessing: "src dst" followed by "1 2" is an error, while words followed by more words are read
// as edges.
Format checked(bool int_names = false) {
    Format format = int_names ? ints() : texts();
    format.header = norvane::edge_list::Header::check;
    return format;
}

using norvane::edge_list::Column;
using norvane::edge_list::Header;

/* ------------------------------------------------------- parsing */

struct ParseCase {
    // Also becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its suite.
    const char* label;
    std::string text;
    Format format;
    std::vector<std::string> names;
    std::vector<Edge> edges;
};

class Parse : public testing::TestWithParam<ParseCase> {};

// The names are compared as well as the edges, because their order is the order in which nodes
// were numbered; two readings can agree on the edges and still number the nodes differently.
TEST_P(Parse, NamesAndEdgesInFileOrder) {
    const ParseCase& c = GetParam();
    Outcome got = read_text(c.text, c.format);
    ASSERT_TRUE(got.ok) << got.error.message;
    EXPECT_EQ(got.names, c.names);
    EXPECT_EQ(got.edges, c.edges);
}

// Some cases worked through: "007", "+7" and "7" are one node, and so are "-0" and "0". The lines
// "a b 1", "a b 5" and "a b 2" leave one edge at the first place with weight 2. A repeat or an
// edge without a weight counts 1.0. In quoted input a quoted "#" is a name, while an unquoted one
// starts a comment.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    testing::Values(
        ParseCase{"crlf_tabs_no_final_newline", "# c\r\n1\t2\r\n2\t3\t0.25\r\n3\t1", ints(), {"1", "2", "3"},
                  {{"1", "2", 1.0}, {"2", "3", 0.25}, {"3", "1", 1.0}}},
        ParseCase{"repeats_first_place_last_weight", "a b 1\nb c\na b 5\na c\na b 2\n", texts(), {"a", "b", "c"},
                  {{"a", "b", 2.0}, {"b", "c", 1.0}, {"a", "c", 1.0}}},
        ParseCase{"int_spellings_one_name", "007 7\n+7 -0\n0 7\n", ints(), {"7", "0"},
                  {{"7", "7", 1.0}, {"7", "0", 1.0}, {"0", "7", 1.0}}},
        ParseCase{"beyond_int64_numbered_by_host", "99999999999999999999 1\n1 99999999999999999999\n", ints(),
                  {"99999999999999999999", "1"},
                  {{"99999999999999999999", "1", 1.0}, {"1", "99999999999999999999", 1.0}}},
        ParseCase{"delimiter_trailing_empty_weightless", "a, b ,0.5\nb,a\n", texts("#", ","), {"a", "b"},
                  {{"a", "b", 0.5}, {"b", "a", 1.0}}},
        ParseCase{"comment_mid_line_and_blank_lines", "\n  \t\na b #c d\n#x y\n", texts(), {"a", "b"},
                  {{"a", "b", 1.0}}},
        ParseCase{"no_comments", "a #b\n", texts(""), {"a", "#b"}, {{"a", "#b", 1.0}}},
        ParseCase{"empty_file", "", texts(), {}, {}},
        ParseCase{"one_byte_like_gzip_magic_is_text", "\x1f b\n", texts(), {"\x1f", "b"}, {{"\x1f", "b", 1.0}}},
        ParseCase{"rfc4180_quotes_crlf_comments", "s,t,w\r\n\"a,b\",\"say \"\"hi\"\"\",2\r\n# x\r\n \"#\" , c ,0.5 # y\r\n",
                  csv(), {"a,b", "say \"hi\"", "#", "c"}, {{"a,b", "say \"hi\"", 2.0}, {"#", "c", 0.5}}},
        ParseCase{"quoted_line_feeds_and_empty_quoted", "\"two\nlines\",\"\"\"\"\n\"x\n\n\ny\",z\n", csv(Header::absent),
                  {"two\nlines", "\"", "x\n\n\ny", "z"}, {{"two\nlines", "\"", 1.0}, {"x\n\n\ny", "z", 1.0}}},
        ParseCase{"quote_inside_a_field_is_a_character", "a\"b,c\"\n", csv(Header::absent), {"a\"b", "c\""},
                  {{"a\"b", "c\"", 1.0}}},
        ParseCase{"header_guessed_numbers_are_edges", "1,2\n2,3\n", csv(), {"1", "2", "3"},
                  {{"1", "2", 1.0}, {"2", "3", 1.0}}},
        ParseCase{"columns_by_name", "w\tdst\tsrc\n0.5\tb\ta\n", csv(Header::present, "\t", {Column::kByName, "src"},
                  {Column::kByName, "dst"}, {Column::kByName, "w"}), {"a", "b"}, {{"a", "b", 0.5}}},
        // Many short fields with doubled quotes: each unquoted copy must stay where the
        // earlier fields' views point while later ones are made.
        ParseCase{"header_of_many_doubled_quotes_by_name",
                  "\"a\"\"\",\"b\"\"\",\"c\"\"\",\"d\"\"\",\"e\"\"\",\"f\"\"\",\"g\"\"\",\"h\"\"\",\"t\"\"\",\"s\"\"\"\n"
                  "0,1,2,3,4,5,6,7,x,y\n",
                  csv(Header::present, ",", {Column::kByName, "s\""}, {Column::kByName, "t\""}, {Column::kByName, "h\""}),
                  {"y", "x"}, {{"y", "x", 7.0}}},
        ParseCase{"header_of_four_has_no_weight", "a;b;c;d\nx;y;1;2\n", csv(Header::present, ";"), {"x", "y"},
                  {{"x", "y", 1.0}}},
        ParseCase{"positions_in_whitespace", "a x b 2\nb y c 3\n", [] {
                      // Positions count from 0, so in "a x b 2" the target is field 2, "b", the
                      // weight is field 3, and the "x" between them is neither checked nor made a
                      // node.
                      Format f = texts();
                      f.target = {2, {}};
                      f.weight = {3, {}};
                      return f;
                  }(), {"a", "b", "c"}, {{"a", "b", 2.0}, {"b", "c", 3.0}}},
        ParseCase{"check_words_then_words_is_edges", "source target\nalice bob\n", checked(), {"source", "target",
                  "alice", "bob"}, {{"source", "target", 1.0}, {"alice", "bob", 1.0}}},
        ParseCase{"check_one_line_is_an_edge", "source target\n", checked(), {"source", "target"},
                  {{"source", "target", 1.0}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.label); });

struct BadLine {
    const char* label;
    std::string text;
    Format format;
    int64_t line;
    std::string message;
    // Kept apart from the message, which ends before it; empty means that the error must carry no
    // token at all.
    std::string token;
    // True when the token is not valid text and has to be shown as bytes, as for the name "\xff".
    bool as_bytes;
};

class Malformed : public testing::TestWithParam<BadLine> {};

TEST_P(Malformed, NamesLineAndToken) {
    const BadLine& c = GetParam();
    Outcome got = read_text(c.text, c.format);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.kind, Error::Kind::line);
    EXPECT_EQ(got.error.line, c.line);
    EXPECT_EQ(got.error.message, c.message);
    EXPECT_EQ(got.error.has_token, !c.token.empty());
    EXPECT_EQ(got.error.token, c.token);
    EXPECT_EQ(got.error.token_as_bytes, c.as_bytes);
}

// The expected messages are compared whole, so a change of wording in the reader has to be made
// here too. The long token checks the cut: 500 characters go in and the error carries the first
// 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    testing::Values(BadLine{"one_field", "1 2\n3\n", ints(), 2, "expected 2 or 3 fields, found 1", "", false},
                    BadLine{"four_fields_after_crlf", "a b\r\n\r\na b c d\r\n", texts(), 3,
                            "expected 2 or 3 fields, found 4", "", false},
                    BadLine{"bad_int", "1 2\n1 x\n", ints(), 2, "invalid int", "x", false},
                    BadLine{"bad_weight_last_line_unterminated", "1 2\n1 2 abc", ints(), 2, "invalid weight", "abc",
                            false},
                    BadLine{"not_utf8", "a b\nc \xff\n", texts(), 2, "node name is not UTF-8:", "\xff", true},
                    BadLine{"empty_name", "a,,b\n", texts("#", ","), 1, "empty node name", "", false},
                    BadLine{"token_shown_cut_to_200_bytes", "1 " + std::string(500, 'x') + "\n", ints(), 1,
                            "invalid int", std::string(200, 'x'), false},
                    BadLine{"header_in_whitespace_file", "# c\nsrc dst\n1 2\n2 3\n", checked(), 2,
                            "looks like a header ('src', 'dst'), not an edge: pass header=True to skip it, or "
                            "header=False to read it as an edge (--header, --no-header on the command line)",
                            "", false},
                    BadLine{"header_with_int_names", "from to\n1 2\n", checked(true), 1,
                            "looks like a header ('from', 'to'), not an edge: pass header=True to skip it, or "
                            "header=False to read it as an edge (--header, --no-header on the command line)",
                            "", false},
                    BadLine{"unclosed_quote_names_its_first_line", "a,b\n\"x\n\ny,z\n", csv(), 2,
                            "a quoted field is not closed by the end of the file", "", false},
                    BadLine{"text_after_closing_quote", "a,b\n\"x\" y,z\n", csv(), 2,
                            "text after the closing quote of a field:", "y,z", false},
                    BadLine{"width_against_header", "a,b,c\n1,2,3\n\"x\ny\",2\n", csv(), 3,
                            "expected 3 fields, as the header has, found 2", "", false},
                    BadLine{"missing_named_column", "a,b\n", csv(Header::guess, ",", {Column::kByName, "s"}), 1,
                            "the header has no source column 's'; its columns are 'a', 'b'", "", false},
                    BadLine{"name_without_header", "1,2\n", csv(Header::guess, ",", {0, {}}, {Column::kByName, "t"}),
                            1, "the target column is chosen by name, 't', but the first record is not a header (its "
                            "fields are all numbers): pass header=True", "", false},
                    BadLine{"position_beyond_header", "a,b\n", csv(Header::present, ",", {0, {}}, {5, {}}), 1,
                            "the header has 2 columns, so no target column at position 5", "", false},
                    BadLine{"too_few_for_positions", "a b c\n", [] {
                                // A weight at position 3 needs four fields, so "a b c" falls one
                                // short; the limit comes from the highest position in use, not
                                // from the usual 2 or 3 fields.
                                Format f = texts();
                                f.weight = {3, {}};
                                return f;
                            }(), 1, "expected at least 4 fields, found 3", "", false}),
    [](const testing::TestParamInfo<BadLine>& info) { return std::string(info.param.label); });

TEST(Reader, HostFailureStopsTheRead) {
    int fd = memory_file("a b\nc d\n");
    TestHost host;
    host.fail_at_name = 2;
    Outcome got = read_fd(fd, texts(), 0, &host);
    close(fd);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.kind, Error::Kind::host);
    EXPECT_EQ(got.error.line, 2);
}

/* ------------------------------------------------------- merging repeats */

std::string random_edge_list(unsigned seed, size_t n_lines, int n_names, bool weighted) {
    // A fixed seed gives the same text on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::string text;
    for (size_t i = 0; i < n_lines; ++i) {
        text += std::to_string(rng() % n_names) + " " + std::to_string(rng() % n_names);
        // About half the lines get a weight, from -4.5 to 4.5, and the rest none, so a weighted
        // text mixes both kinds and the reader has to fill in 1.0 for the others.
        if (weighted && rng() % 2) text += " " + std::to_string(int(rng() % 9) - 4) + ".5";
        text += "\n";
    }
    return text;
}

TEST(Merge, AsTheColumnsGrowEqualsAddingOneByOne) {
    for (bool weighted : {false, true}) {
        // The number of names sets how often edges repeat: 3 names allow 9 pairs for 30,000 lines,
        // 40 allow 1,600, and 5,000 allow 25 million, where repeats are rare and merging gains
        // little.
        for (int n_names : {3, 40, 5000}) {
            std::string text = random_edge_list(unsigned(n_names), 30000, n_names, weighted);
            // The model: every line as its own edge, then merged.
            Outcome raw = read_text(text, ints(), size_t(1) << 30);
            // The model's chunk of 2^30 is far above the 30,000 lines, so its repeats are left to
            // the single merge in edges_of.
            ASSERT_TRUE(raw.ok);
            // A chunk of 1 asks for merging as early as possible, 7 makes merges fall at uneven
            // places, and 0 keeps the reader's default. The result must not depend on the choice.
            for (size_t chunk : {size_t(1), size_t(7), size_t(1000), size_t(0)}) {
                SCOPED_TRACE(testing::Message() << "weighted " << weighted << " names " << n_names << " chunk "
                                                << chunk);
                Outcome got = read_text(text, ints(), chunk);
                ASSERT_TRUE(got.ok);
                EXPECT_EQ(got.names, raw.names);
                EXPECT_EQ(got.edges, raw.edges);
            }
        }
    }
    // And the model agrees with adding the edges one by one.
    std::string text = "1 2 3\n2 1\n1 2 4\n3 1\n2 1 0.5\n1 2\n";
    // The last "1 2" has no weight and still replaces the 4, so the edges expected are (1,2,1),
    // (2,1,0.5), (3,1,1).
    Outcome got = read_text(text, ints(), 1);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.edges, merged({{"1", "2", 3}, {"2", "1", 1}, {"1", "2", 4}, {"3", "1", 1}, {"2", "1", 0.5},
                                 {"1", "2", 1}}));
}

TEST(Merge, MemoryFollowsDistinctEdgesNotLines) {
    // 400,000 lines over 10 distinct edges, through a pipe (no size to reserve by).
    std::string text;
    // The remainders by 5 and by 2 together depend on i modulo 10, so the text cycles through 10
    // different pairs.
    for (int i = 0; i < 400000; ++i) text += std::to_string(i % 5) + " " + std::to_string(i % 2) + "\n";
    SlowPipe pipe(text, 1 << 16);
    TestHost host;
    Reader reader(ints(), host);
    reader.set_merge_chunk(1000);
    Error error;
    ASSERT_TRUE(reader.read_fd(pipe.read_fd, &error));
    // Checked before edges_of, so it counts merges made during the read. The capacity check also
    // has to come first, while the columns are as the read left them; a column that doubled its
    // way up to 400,000 entries would end at 2^19, just outside the bound.
    EXPECT_GT(reader.merges(), 0u);
    // At most the distinct edges, twice, plus a chunk and the lines of one block.
    EXPECT_LT(reader.edges().source.capacity(), 1u << 19);
    EXPECT_EQ(edges_of(reader, host).size(), 10u);
}

/* ------------------------------------------------------- lines and reads */

TEST(Lines, LimitIsExactAndNamesTheLine) {
    // Together with the " b" that follows, this makes a line of exactly kMaxLineBytes, not
    // counting its line feed; one extra character takes it over.
    std::string name(kMaxLineBytes - 2, 'n');
    for (bool through_pipe : {false, true}) {
        SCOPED_TRACE(through_pipe ? "pipe" : "file");
        for (size_t extra : {size_t(0), size_t(1)}) {
            std::string text = "a b\n" + name + std::string(extra, 'n') + " b\nc d\n";
            Outcome got;
            if (through_pipe) {
                SlowPipe pipe(text, 1 << 16);
                got = read_fd(pipe.read_fd, texts());
            } else {
                int fd = memory_file(text);
                got = read_fd(fd, texts());
                close(fd);
            }
            if (extra == 0) {
                // The longest permitted line must come through whole, and the lines before and
                // after it must still be read, hence three edges.
                ASSERT_TRUE(got.ok);
                EXPECT_EQ(got.edges.size(), 3u);
                EXPECT_EQ(got.edges[1].source.size(), kMaxLineBytes - 2);
            } else {
                ASSERT_FALSE(got.ok);
                EXPECT_EQ(got.error.kind, Error::Kind::line);
                EXPECT_EQ(got.error.line, 2);
                EXPECT_EQ(got.error.message, "line longer than 64 MiB (67108864 bytes)");
            }
        }
    }
}

TEST(Lines, EndlessLineWithoutLineFeedStops) {
    // The input never ends and holds no line feed, so the read can finish only if the limit is
    // checked while the line is still growing, not once its end is found.
    int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Outcome got = read_fd(fd, texts());
    close(fd);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.line, 1);
    EXPECT_EQ(got.error.message, "line longer than 64 MiB (67108864 bytes)");
}

TEST(Lines, ShortReadsGiveTheSameGraph) {
    // The text has weighted and unweighted lines, one 3 MiB name and an unterminated last line, so
    // lines cut between reads, a growing buffer and the end of input are covered together.
    std::string text = random_edge_list(5, 2000, 300, true);
    text += std::string(3 << 20, 'x') + " y 2\n";  // longer than the first buffer
    text += "q r";                                   // no final line feed
    Outcome expected = read_text(text, texts());
    ASSERT_TRUE(expected.ok);
    // 4093 does not divide a power of two, so the ends of the pieces drift against the reader's
    // buffer sizes and cut lines at many different places.
    for (size_t piece : {size_t(1), size_t(4093), size_t(1) << 16}) {
        if (piece == 1) {
            // Byte by byte only over a prefix: it is slow through a pipe.
            std::string prefix = text.substr(0, 5000);
            // Cuts back to the last complete line, so that the prefix does not end in a broken
            // record. It is then compared with the same prefix read from memory.
            prefix.resize(prefix.rfind('\n') + 1);
            SlowPipe pipe(prefix, 1);
            Outcome got = read_fd(pipe.read_fd, texts());
            ASSERT_TRUE(got.ok);
            EXPECT_EQ(got.edges, read_text(prefix, texts()).edges);
            continue;
        }
        SlowPipe pipe(text, piece);
        Outcome got = read_fd(pipe.read_fd, texts());
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.edges, expected.edges);
        EXPECT_EQ(got.names, expected.names);
    }
}

TEST(Lines, QuotedRecordsAcrossShortReadsGiveTheSameGraph) {
    std::string text = "source,target,weight\n";
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; ++i) {
        // Each seventh record has a name with a line feed and doubled quotes in it: "n12, then
        // ""q""" on the next line, is the name n12, a line feed and "q" with its quotes. A short
        // read can thus end inside a quoted field, between two quotes of a pair, or between the
        // carriage return and the line feed.
        text += "\"n" + std::to_string(rng() % 300) + (i % 7 == 0 ? "\n\"\"q\"\"\",\"" : "\",\"") +
                std::to_string(rng() % 300) + "\"," + std::to_string(i % 5) + "\r\n";
    }
    Outcome expected = read_text(text, csv());
    ASSERT_TRUE(expected.ok) << expected.error.message;
    // Merging what is already merged must change nothing, so equal sizes show that no repeats were
    // left.
    EXPECT_EQ(expected.edges.size(), merged(expected.edges).size());
    // Line feeds inside names have no carriage return before them, so the last "\r\n" is sure to
    // be the end of a record and not the middle of a quoted name.
    std::string prefix = text.substr(0, text.rfind("\r\n", 3000) + 2);  // byte by byte is slow
    for (size_t piece : {size_t(1), size_t(7), size_t(4093)}) {
        SlowPipe pipe(piece == 1 ? prefix : text, piece);
        Outcome got = read_fd(pipe.read_fd, csv());
        ASSERT_TRUE(got.ok) << got.error.message;
        Outcome whole = piece == 1 ? read_text(prefix, csv()) : expected;
        EXPECT_EQ(got.edges, whole.edges);
        EXPECT_EQ(got.names, whole.names);
    }
}

/* ------------------------------------------------------- other kinds of file */

struct KindCase {
    const char* label;
    std::string data;
    std::string starts;  // the message's start; empty: read as text
};

class Kinds : public testing::TestWithParam<KindCase> {};

// When no message start is given, the point is only that the data is not taken for another kind of
// file: it may be read as edges or fail on a line. Otherwise the empty list of names shows that
// nothing reached the host before the refusal.
TEST_P(Kinds, AreNamedBeforeAnyLineIsRead) {
    const KindCase& c = GetParam();
    Outcome got = read_text(c.data, texts());
    if (c.starts.empty()) {
        EXPECT_TRUE(got.ok || got.error.kind == Error::Kind::line) << got.error.message;
        return;
    }
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.kind, Error::Kind::kind);
    EXPECT_EQ(got.error.message.substr(0, c.starts.size()), c.starts);
    EXPECT_TRUE(got.names.empty());
}

std::string binary_bytes() {
    std::string data;
    // 37 is odd and so shares no factor with 256: each run of 256 steps gives all byte values
    // once, and the 2,048 bytes go through them eight times.
    for (int i = 0; i < 2048; ++i) data.push_back(char(i * 37 % 256));
    return data;
}

// Lengths are given where the data holds a NUL, which would otherwise end the string early.
// Literals are split after "\xfd" and "1\0" because the digits that follow would be read as part
// of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Kinds,
    testing::Values(KindCase{"parquet", std::string("PAR1\x15\x04", 6) + "rest", "a Parquet file"},
                    KindCase{"arrow_file", std::string("ARROW1\0\0", 8), "an Arrow IPC (Feather) file"},
                    KindCase{"arrow_stream", std::string("\xff\xff\xff\xff\x10\0\0\0", 8),
                             "an Arrow IPC (Feather) file"},
                    KindCase{"zip", std::string("PK\x03\x04\x14\0", 6), "a zip archive"},
                    KindCase{"xz", std::string("\xfd" "7zXZ\0\0", 7), "bzip2, xz or zstd data"},
                    KindCase{"sqlite", std::string("SQLite format 3\0", 16) + "x", "a database or array file"},
                    KindCase{"binary", binary_bytes(), "binary data"},
                    KindCase{"short_file_is_text", "PAR", ""},
                    KindCase{"a_nul_in_text_is_a_bad_line", std::string("1\0" "2 3\n", 6), ""},
                    KindCase{"not_utf8_text_is_a_bad_line", "a \xff\n", ""}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.label); });

TEST(Kinds, ThroughAPipeOneByteAtATime) {
    // The first read may return a single byte, so the reader has to gather enough of the start
    // before it decides what kind of file this is.
    SlowPipe pipe(std::string("PAR1xxxxxxxxxxxxxxxxxxxx", 24), 1);
    Outcome got = read_fd(pipe.read_fd, texts());
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.kind, Error::Kind::kind);
}

/* ------------------------------------------------------- gzip by content */

TEST(Gzip, ByContentWhateverTheSource) {
    // The last line has no line feed, so the end of the inflated data, not just the end of the
    // file, must complete a line.
    std::string text = random_edge_list(9, 20000, 1000, true) + "1 2 3";
    Outcome plain = read_text(text, ints());
    ASSERT_TRUE(plain.ok);
    std::string packed = gzip(text);
    Outcome from_file = read_text(packed, ints());
    ASSERT_TRUE(from_file.ok) << from_file.error.message;
    EXPECT_EQ(from_file.edges, plain.edges);
    for (size_t piece : {size_t(1), size_t(977)}) {
        // Byte by byte, only the first 3,000 bytes are sent to keep the test quick. That cuts the
        // stream short, so this round expects a gzip error, while the other piece size sends
        // everything and must give the same edges as the plain text.
        SlowPipe pipe(piece == 1 ? packed.substr(0, 3000) : packed, piece);
        Outcome got = read_fd(pipe.read_fd, ints());
        if (piece == 1) {
            ASSERT_FALSE(got.ok);  // cut short on purpose
            EXPECT_EQ(got.error.kind, Error::Kind::gzip);
            continue;
        }
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.edges, plain.edges);
    }
}

TEST(Gzip, MembersFollowOneAnotherAndTrailingBytesAreIgnored) {
    // The edge "1 2" occurs in both halves, so the second member must update the edge made by the
    // first: it keeps its first place and ends with weight 7.
    std::string first = "1 2\n2 3 0.5\n", second = "3 1\n1 2 7\n";
    Outcome both = read_text(first + second, ints());
    ASSERT_TRUE(both.ok);
    Outcome got = read_text(gzip(first) + gzip(second), ints());
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.edges, both.edges);
    // The zero bytes after the stream are not a gzip member; they must neither fail the read nor
    // add lines.
    got = read_text(gzip(first + second) + std::string(100, '\0'), ints());
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.edges, both.edges);
}

TEST(Gzip, DamagedDataIsOneError) {
    std::string packed = gzip(random_edge_list(2, 5000, 100, false));
    struct Damage {
        std::string data;
        std::string message;
    };
    std::string flipped = packed;
    // Byte 20 lies beyond the 10-byte gzip header, so the damage is in the compressed data itself.
    flipped[20] = char(flipped[20] ^ 0x55);
    std::string bad_crc = packed;
    // The last 8 bytes of a gzip member are the checksum and then the length, 4 bytes each, so the
    // sixth byte from the end is part of the checksum. The data inflates properly and the error
    // appears only at the very end.
    bad_crc[bad_crc.size() - 6] = char(bad_crc[bad_crc.size() - 6] ^ 1);
    for (const Damage& d : {Damage{packed.substr(0, packed.size() / 2), "gzip data ends early (a truncated file?)"},
                            Damage{packed.substr(0, 10), "gzip data ends early (a truncated file?)"},
                            Damage{std::string("\x1f\x8b\x08\x00") + std::string(40, '\xff'), "not valid gzip data"},
                            Damage{bad_crc, "not valid gzip data: incorrect data check"},
                            Damage{flipped, "not valid gzip data"}}) {
        Outcome got = read_text(d.data, ints());
        ASSERT_FALSE(got.ok);
        if (got.error.kind == Error::Kind::line) continue;  // a flipped bit may still inflate, to garbage
        EXPECT_EQ(got.error.kind, Error::Kind::gzip);
        // Only the start is compared, since zlib's own explanation follows it and depends on where
        // the damage is noticed.
        EXPECT_EQ(got.error.message.substr(0, d.message.size()), d.message);
    }
}

TEST(Gzip, TrailerClaimingMoreThanDeflateCanGiveReservesNothingLarge) {
    std::string packed = gzip("1 2\n2 3\n");
    // The last 4 bytes are the length of the unpacked data, which a reader may use to reserve
    // memory. The real text is 8 bytes long, so a reservation that trusted this figure would be
    // enormous.
    packed.replace(packed.size() - 4, 4, "\xff\xff\xff\xff");  // 4 GiB, mod 2**32
    int fd = memory_file(packed);
    TestHost host;
    Reader reader(ints(), host);
    Error error;
    EXPECT_FALSE(reader.read_fd(fd, &error));
    close(fd);
    EXPECT_EQ(error.kind, Error::Kind::gzip);
    EXPECT_EQ(error.message, "not valid gzip data: incorrect length check");
    // The columns are looked at after the failed read, which is why the reader is used directly
    // here rather than through read_fd.
    EXPECT_LT(reader.edges().source.capacity(), 1u << 16);
}

/* ------------------------------------------------------- the system */

TEST(System, OpenErrorsCarryErrno) {
    TestHost host;
    Reader reader(texts(), host);
    Error error;
    EXPECT_FALSE(reader.read_path("/nonexistent/edges.txt", &error));
    EXPECT_EQ(error.kind, Error::Kind::system);
    EXPECT_EQ(error.error_number, ENOENT);
    // The second path gets a new reader, so nothing left over from the failed one can affect it.
    Reader again(texts(), host);
    Error dir_error;
    // On Linux a directory can be opened for reading and it is read() that gives EISDIR, so this
    // covers an error that comes after a successful open.
    EXPECT_FALSE(again.read_path("/", &dir_error));
    EXPECT_EQ(dir_error.kind, Error::Kind::system);
    EXPECT_EQ(dir_error.error_number, EISDIR);
}

// At namespace scope because a signal handler gets no argument of the caller's, and atomic because
// the handler may interrupt code at any point.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Signals aimed at the reading thread while it waits on a slow pipe: every
// interrupted read is retried after a poll, plain and gzip alike.
TEST(System, InterruptedReadsAreRetried) {
    // The handler applies to the whole process, so the previous one is kept and put back at the
    // end of the test.
    struct sigaction action{};
    action.sa_handler = count_signal;  // no SA_RESTART: read() fails with EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    std::string text = random_edge_list(4, 3000, 200, true);
    for (bool packed : {false, true}) {
        for (int stop_at : {-1, 3}) {
            SCOPED_TRACE(testing::Message() << (packed ? "gzip" : "plain") << " stop at " << stop_at);
            // A piece arrives every 2 ms or so while signals come about every 300 microseconds, so
            // the reader is mostly waiting in read() when one hits.
            SlowPipe pipe(packed ? gzip(text) : text, 512, std::chrono::microseconds(2000));
            std::atomic<bool> done{false};
            // Taken here, on the thread that will do the reading; called inside the lambda it
            // would name the signalling thread instead.
            pthread_t reading = pthread_self();
            std::thread signaller([&] {
                while (!done.load()) {
                    pthread_kill(reading, SIGUSR1);
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
            TestHost host;
            host.poll_fails_at = stop_at;
            g_signals = 0;
            Outcome got = read_fd(pipe.read_fd, ints(), 0, &host);
            done = true;
            // Joined before any check that can leave the test early, because destroying a thread
            // that is still joinable ends the whole program.
            signaller.join();
            EXPECT_GT(g_signals.load(), 0);
            if (stop_at < 0) {
                ASSERT_TRUE(got.ok) << got.error.message << " errno " << got.error.error_number;
                EXPECT_EQ(got.edges, read_text(text, ints()).edges);
            } else {
                ASSERT_FALSE(got.ok);
                EXPECT_EQ(got.error.kind, Error::Kind::host);
                // The reader must stop at the poll that returns false; one more poll would make
                // the count 4.
                EXPECT_EQ(host.polls, stop_at);
            }
            // Let the writer finish.
            char sink[4096];
            // After a stopped read the writer may be blocked on a full pipe, and the destructor of
            // SlowPipe joins it before closing, so without this the test would hang. The signaller
            // has ended by now, so these reads are not interrupted by it.
            while (read(pipe.read_fd, sink, sizeof sink) > 0) {
            }
        }
    }
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
