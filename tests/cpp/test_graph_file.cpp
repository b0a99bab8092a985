// The graph file: a snapshot written and mapped back ranks bit for bit as the
// snapshot it was written from, on every thread count; the names come back
// and are found; and every truncation, every flipped byte and every hostile
// header (its hashes made right again) is refused with a message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bulk_load.hpp"
#include "engine.hpp"
#include "graph_file.hpp"

namespace {

namespace gf = norvane::graph_file;
using norvane::EdgeColumns;
using norvane::RunPoll;
using norvane::RunReport;
using norvane::Snapshot;

// The process id keeps test processes running side by side off each other's files. Two calls with
// one stem in the same process give the same path, so a test must be done with its file before the
// next one reuses the name.
std::string temp_path(const std::string& stem) {
    return ::testing::TempDir() + "graph_file_" + stem + "_" + std::to_string(::getpid());
}

// A file that cannot be opened reads as an empty vector, not as an error.
std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters when a path is written twice: a shorter second content must not keep the tail
// of the first. An empty vector leaves a file of length zero.
void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A random graph of n nodes with self-loops, repeats, dangling nodes and
// (if asked) weights, some of them negative.
std::unique_ptr<Snapshot> random_snapshot(uint32_t n, size_t m, bool weighted, bool negative, unsigned seed) {
    // The engine's output sequence is fixed by the standard, and the plain modulo below, unlike a
    // library distribution, keeps the graph the same on each platform for a given seed.
    std::mt19937_64 random(seed);
    EdgeColumns edges;
    edges.resize(m, weighted);
    for (size_t i = 0; i < m; ++i) {
        // Nodes above n / 2 never start an edge: dangling.
        edges.source[i] = uint32_t(random() % (n / 2 + 1));
        edges.target[i] = uint32_t(random() % n);
        // The draw gives 0 to 6, so plain weights run from 0.25 to 6.25. With negative set, each
        // fifth edge gets -0.5 to 5.5 and falls below zero only on a draw of 0. The extra draw
        // also shifts the sequence, so weighted and unweighted graphs of one seed have different
        // edges.
        if (weighted) edges.weight[i] = double(random() % 7) + (negative && i % 5 == 0 ? -0.5 : 0.25);
    }
    return std::make_unique<Snapshot>(std::move(edges), n, 2);
}

// Owns the buffers that a NameSource points into. Offsets start with a 0, so n names have n + 1
// offsets and name i is the bytes from offsets[i] up to offsets[i + 1].
struct Names {
    std::vector<int64_t> values;
    std::vector<int64_t> offsets{0};
    std::string bytes;
    // Fills in both the integer and the text form; the flag alone says which one is meant. The
    // result holds bare pointers, so this object must outlive it and must not grow meanwhile.
    gf::NameSource source(bool text) const {
        gf::NameSource names;
        names.text = text;
        names.count = values.size();
        names.values = values.data();
        names.offsets = offsets.data();
        names.bytes = bytes.data();
        names.byte_count = bytes.size();
        return names;
    }
};

Names names_for(size_t n) {
    Names names;
    for (size_t i = 0; i < n; ++i) {
        // The modulus is prime, so the values are distinct for i below it, which looking a name up
        // by value relies on. They are out of order and partly negative: i = 127 gives 1005713,
        // then 5710, then -494290.
        names.values.push_back(int64_t(i * 7919 % 1000003) - 500000);
        // Names with i divisible by 3 end in a two-byte UTF-8 letter, so offsets must count bytes,
        // not characters: "node 0" with its suffix takes 9 bytes and "node 1" takes 6, giving
        // offsets 0, 9, 15.
        names.bytes += "node " + std::to_string(i) + (i % 3 ? "" : " \xc3\xa9");
        names.offsets.push_back(int64_t(names.bytes.size()));
    }
    return names;
}

// One uniform vector serves as start, personalization and dangling weights. The thread count is
// the one the snapshot was built with, so callers vary it there.
std::vector<double> run(const Snapshot& snapshot, RunReport* report) {
    const size_t n = snapshot.slot_count();
    std::vector<double> init(n, 1.0 / double(n)), out(n);
    snapshot.run(init.data(), init.data(), init.data(), out.data(), 1, 0.85, 1000, 1e-12, RunPoll{}, report);
    return out;
}

// Comparing bytes tells 0.0 from -0.0 and accepts NaNs of equal bits, which == would not. The size
// test comes first so that memcmp cannot read past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A written file, mapped and read: its header, or the parser's message.
struct Opened {
    // Shared, because the round-trip test hands it on to a snapshot built over the mapped bytes.
    std::shared_ptr<gf::Mapping> mapping = std::make_shared<gf::Mapping>();
    gf::Header header;
    std::string what;
    bool ok = false;
};

Opened open_file(const std::string& path, bool verify = true) {
    Opened opened;
    if (!opened.mapping->map(path.c_str())) {
        opened.what = "cannot map";
        return opened;
    }
    // The header must be read first, since checking the sections goes by the offsets and sizes in
    // it. The first step to fail leaves its message and skips the rest.
    opened.ok = gf::read_header(opened.mapping->data(), opened.mapping->size(), &opened.header, &opened.what) &&
                (!verify || gf::verify_sections(opened.mapping->data(), opened.header, 2, &opened.what));
    return opened;
}

// The parameters are, in order: weighted, negative weights, text names.
class GraphFileRoundTrip : public ::testing::TestWithParam<std::tuple<bool, bool, bool>> {};

TEST_P(GraphFileRoundTrip, RanksBitForBitAndKeepsNames) {
    const auto [weighted, negative, text] = GetParam();
    const uint32_t n = 300;
    // The flags count as 0 or 1 in the seed: the unweighted cases use 7, the weighted one 8 and
    // the one with negative weights 10.
    const auto saved = random_snapshot(n, 2000, weighted, negative, 7 + weighted + 2 * negative);
    const Names names = names_for(n);
    const std::string path = temp_path("round_trip");
    gf::WriteError error;
    ASSERT_TRUE(gf::write(path.c_str(), saved->arrays(), names.source(text), &error)) << error.what;
    Opened opened = open_file(path);
    ASSERT_TRUE(opened.ok) << opened.what;
    ::unlink(path.c_str());  // the mapping outlives the name

    // The saved snapshot is ranked once, and the mapped one must match that result at each thread
    // count, in the iteration count as well as the scores.
    RunReport want_report, got_report;
    const std::vector<double> want = run(*saved, &want_report);
    for (int threads = 1; threads <= 8; ++threads) {
        Snapshot borrowed(gf::rows_of(opened.mapping->data(), opened.header), opened.mapping, threads);
        EXPECT_EQ(borrowed.negative_shares(), saved->negative_shares());
        EXPECT_TRUE(same_bits(run(borrowed, &got_report), want)) << threads << " threads";
        EXPECT_EQ(got_report.iterations, want_report.iterations);
    }
    const gf::NameView view = gf::names_of(opened.mapping->data(), opened.header);
    ASSERT_EQ(view.count, n);
    for (size_t i = 0; i < n; ++i) {
        if (text) {
            const std::string_view name(names.bytes.data() + names.offsets[i],
                                        size_t(names.offsets[i + 1] - names.offsets[i]));
            EXPECT_EQ(view.text_at(i), name);
            EXPECT_EQ(view.find(name), int64_t(i));
        } else {
            EXPECT_EQ(view.values[i], names.values[i]);
            EXPECT_EQ(view.find(names.values[i]), int64_t(i));
        }
    }
    // Both absent lookups run on both kinds of file, so asking a text file for an integer, or an
    // integer file for text, must also give -1. The integer lies above the largest value names_for
    // can make, 500002.
    EXPECT_EQ(view.find(int64_t(12345678)), -1);
    EXPECT_EQ(view.find(std::string_view("no such node")), -1);
}

// The negative flag appears only together with weighted, as random_snapshot ignores it otherwise.
INSTANTIATE_TEST_SUITE_P(Kinds, GraphFileRoundTrip,
                         ::testing::Values(std::make_tuple(false, false, false), std::make_tuple(true, false, true),
                                           std::make_tuple(true, true, false), std::make_tuple(false, false, true)));

TEST(GraphFile, WriteFailsCleanly) {
    const auto saved = random_snapshot(10, 20, false, false, 1);
    const Names names = names_for(10);
    gf::WriteError error;
    EXPECT_FALSE(gf::write("/nonexistent-dir/x.nvr", saved->arrays(), names.source(false), &error));
    EXPECT_NE(error.error_number, 0);
    EXPECT_FALSE(error.what.empty());
}

// The file of a small graph, for the corruption tests.
std::vector<uint8_t> small_file(bool text) {
    // The fixed seed keeps the bytes the same from run to run. The weights are all positive, so
    // turning on the negative-shares flag in this file contradicts its contents.
    const auto saved = random_snapshot(40, 120, true, false, 3);
    const Names names = names_for(40);
    const std::string path = temp_path("small");
    gf::WriteError error;
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(gf::write(path.c_str(), saved->arrays(), names.source(text), &error));
    std::vector<uint8_t> bytes = read_all(path);
    ::unlink(path.c_str());
    return bytes;
}

// The parser's message for a file of these bytes; empty when it takes it.
std::string check_bytes(const std::vector<uint8_t>& bytes) {
    gf::Header header;
    std::string what;
    const bool ok = gf::read_header(bytes.data(), bytes.size(), &header, &what) &&
                    gf::verify_sections(bytes.data(), header, 1, &what);
    return ok ? std::string() : what;
}

TEST(GraphFile, EveryTruncationIsRefused) {
    const std::vector<uint8_t> bytes = small_file(false);
    // Each length below 400 is tried, then steps of 97 keep the run short; being odd, the step
    // does not stay on aligned boundaries. The full length is left out, as that file is valid.
    for (size_t size = 0; size < bytes.size(); size += (size < 400 ? 1 : 97)) {
        const std::string what = check_bytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(size)));
        EXPECT_FALSE(what.empty()) << size;
    }
}

TEST(GraphFile, EveryFlippedByteIsRefused) {
    for (bool text : {false, true}) {
        const std::vector<uint8_t> bytes = small_file(text);
        // Without this, a file refused for some other reason would make each flip below appear to
        // be caught.
        ASSERT_TRUE(check_bytes(bytes).empty());
        std::vector<uint8_t> flipped = bytes;
        for (size_t at = 0; at < bytes.size(); ++at) {
            // One bit changes per byte, its position turning with the offset: byte 10 has bit 2
            // flipped. The byte is put back afterwards, so a single bit differs from the valid
            // file at each check.
            flipped[at] ^= uint8_t(1u << (at % 8));
            EXPECT_FALSE(check_bytes(flipped).empty()) << "byte " << at;
            flipped[at] = bytes[at];
        }
    }
}

// Rewrites the header and section hashes of a file as the writer would, so
// that a change reaches the structural checks.
void reseal(std::vector<uint8_t>& bytes, void (*change)(gf::Header&)) {
    gf::Header header;
    std::string what;
    ASSERT_TRUE(gf::read_header(bytes.data(), bytes.size(), &header, &what)) << what;
    // The change comes before hashing, so that a moved section is hashed where the new header says
    // it lies.
    change(header);
    for (int s = 0; s < gf::kSectionCount; ++s) {
        const gf::SectionEntry& section = header.sections[s];
        // Subtracting after the offset test avoids an overflow that offset + size could have, as
        // with an offset of UINT64_MAX - 8. A section reaching outside the file cannot be hashed
        // and keeps its old hash.
        if (section.offset <= bytes.size() && section.size <= bytes.size() - section.offset) {
            header.sections[s].hash = gf::hash_section(bytes.data() + section.offset, size_t(section.size), s, 1);
        }
    }
    // Encoding comes last because it has to carry the new section hashes.
    gf::encode_header(header, bytes.data());
}

struct Hostile {
    const char* name;
    void (*change)(gf::Header&);
    const char* message;  // a part of the parser's text
};

// The message fragment shows which check refused the header. The slots case raises the node count
// and name table size together with the slot count, so the refusal is about section sizes and not
// about counts that disagree.
const Hostile kHostile[] = {
    {"future version", [](gf::Header& h) { h.version = 2; }, "newer than"},
    {"version zero", [](gf::Header& h) { h.version = 0; }, "version 0"},
    {"unknown flag", [](gf::Header& h) { h.flags |= 64; }, "unknown layout flags"},
    {"slots beyond the sections", [](gf::Header& h) { h.slot_count = h.node_count = h.name_table_size = 1u << 30; }, "section"},
    {"overflowing entries", [](gf::Header& h) { h.entry_count = UINT64_MAX - 10; }, "overflow"},
    {"entries beyond the file", [](gf::Header& h) { h.entry_count += 1000; }, "section"},
    {"section outside the file", [](gf::Header& h) { h.sections[gf::kShares].offset = UINT64_MAX - 8; }, "section"},
    {"overlapping sections", [](gf::Header& h) { h.sections[gf::kSources].offset -= 64; }, "section"},
    {"wrong file size", [](gf::Header& h) { h.file_size += 64; }, "truncated"},
    {"more nodes than slots", [](gf::Header& h) { h.node_count = h.slot_count + 1; }, "more nodes than slots"},
    {"too many dangling", [](gf::Header& h) { h.dangling_count = h.slot_count + 1; }, "range"},
    {"odd padding", [](gf::Header& h) { h.source_padding = 0; }, "range"},
    {"name table size", [](gf::Header& h) { h.name_table_size += 1; }, "name index"},
    {"negative shares flag", [](gf::Header& h) { h.flags ^= gf::kNegativeShares; }, "negative-shares"},
};

class GraphFileHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(GraphFileHostile, HeaderIsRefusedWithItsReason) {
    std::vector<uint8_t> bytes = small_file(false);
    reseal(bytes, GetParam().change);
    const std::string what = check_bytes(bytes);
    // A file that is taken gives an empty message, which contains no fragment, so wrongly
    // accepting it fails here too.
    EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphFileHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // gtest takes only letters, digits and underscores in case names, so
                             // "future version" becomes "future_version". The cast keeps the
                             // argument of isalnum from being negative.
                             for (char& c : name) c = std::isalnum(uint8_t(c)) ? c : '_';
                             return name;
                         });

// Sections whose hashes are right again but whose contents break what the
// engine relies on.
struct BadSection {
    const char* name;
    int section;
    size_t at;        // byte offset in the section; SIZE_MAX: its last byte
    uint8_t value;
    const char* message;
};

// Each case writes a single byte and expects the message of the check that byte breaks. The
// padding case aims at the last byte because the sources section ends in its padding.
const BadSection kBadSections[] = {
    {"source past the slots", gf::kSources, 0, 0xff, "source is not a slot"},
    {"padding not zero", gf::kSources, SIZE_MAX, 1, "padding"},
    {"row offsets falling", gf::kRowOffsets, 8 * 5, 0xff, "row offset"},
    {"first offset", gf::kRowOffsets, 0, 1, "row offsets"},
    {"empty slot", gf::kFlags, 3, 0, "flagged live"},
    {"unknown flag", gf::kFlags, 2, 4, "neither"},
    {"dangling unflagged", gf::kFlags, 0, norvane::kSlotLive | norvane::kSlotDangling, "dangling"},
    {"name index", gf::kNameIndex, 1, 0x40, "name index"},
};

class GraphFileBadSection : public ::testing::TestWithParam<BadSection> {};

TEST_P(GraphFileBadSection, StructureIsRefused) {
    std::vector<uint8_t> bytes = small_file(false);
    gf::Header header;
    std::string what;
    ASSERT_TRUE(gf::read_header(bytes.data(), bytes.size(), &header, &what));
    const BadSection& bad = GetParam();
    const size_t at = bad.at == SIZE_MAX ? size_t(header.sections[bad.section].size) - 1 : bad.at;
    // Also catches an empty section, where size - 1 would wrap round to SIZE_MAX.
    ASSERT_LT(at, header.sections[bad.section].size);
    uint8_t& byte = bytes[header.sections[bad.section].offset + at];
    // If the byte already holds the bad value, its top bit is flipped instead, so the file changes
    // either way: 0xff would become 0x7f.
    byte = byte == bad.value ? uint8_t(bad.value ^ 0x80) : bad.value;
    // The empty change leaves the header fields alone and only renews the hashes, so the refusal
    // must come from the contents.
    reseal(bytes, [](gf::Header&) {});
    what = check_bytes(bytes);
    EXPECT_NE(what.find(bad.message), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphFileBadSection, ::testing::ValuesIn(kBadSections),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) c = std::isalnum(uint8_t(c)) ? c : '_';
                             return name;
                         });

TEST(GraphFile, ForeignFileIsNamedSo) {
    const std::string path = temp_path("foreign");
    write_all(path, {'1', ' ', '2', '\n'});
    EXPECT_NE(open_file(path).what.find("not a norvane ranker file"), std::string::npos);
    // An empty file must still count as mapped: a failed map would give "cannot map" and not this
    // message.
    write_all(path, {});
    EXPECT_NE(open_file(path).what.find("not a norvane ranker file"), std::string::npos);
    ::unlink(path.c_str());
}

TEST(GraphFile, SectionHashIsTheSameOnAnyThreadCount) {
    // Five whole blocks and 12345 bytes more give several threads work to share.
    std::vector<uint8_t> data(5 * gf::kHashBlock + 12345);
    std::mt19937_64 random(5);
    for (uint8_t& byte : data) byte = uint8_t(random());
    const uint64_t one = gf::hash_section(data.data(), data.size(), 3, 1);
    for (int threads = 2; threads <= 8; ++threads) {
        EXPECT_EQ(gf::hash_section(data.data(), data.size(), 3, threads), one);
    }
    // The section number enters the hash, so the same bytes under another section do not match.
    EXPECT_NE(gf::hash_section(data.data(), data.size(), 4, 1), one);
}

}  // namespace
