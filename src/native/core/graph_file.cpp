// The graph file: writing it whole beside its name, reading its header,
// checking its sections, and views into a mapping of it.
#include "graph_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "memory.hpp"
#include "team.hpp"

namespace norvane::graph_file {
namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// The count r must lie in 1 to 63, because shifting a 64-bit value by 64 is undefined; the calls
// here pass 1 to 31.
inline uint64_t rotl(uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }
inline uint64_t lane(uint64_t acc, uint64_t word) noexcept { return rotl(acc + word * kP2, 31) * kP1; }

// Copying through memcpy allows any alignment, which hashing needs because a text name can start
// at any byte. The value is in the machine's own byte order, so hashes and header fields depend on
// it.
inline uint64_t load64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t load32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }
inline void store32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }

// The mask works only while kSectionAlign is a power of two. An offset already on a boundary stays
// where it is; with an alignment of 64, for instance, 65 would go to 128.
inline uint64_t align_up(uint64_t at) noexcept { return (at + kSectionAlign - 1) & ~uint64_t(kSectionAlign - 1); }

// Header field offsets.
constexpr size_t kAtVersion = 8, kAtHeaderBytes = 12, kAtByteOrder = 16, kAtFlags = 24, kAtReserved32 = 28,
                 kAtSlots = 32, kAtNodes = 40, kAtEntries = 48, kAtDangling = 56, kAtPadding = 64,
                 kAtNameBytes = 72, kAtTableSize = 80, kAtFileSize = 88, kAtHashBlock = 96, kAtReserved64 = 104,
                 kAtSections = 112, kAtHeaderHash = 304;
// The eight section entries of 24 bytes start at 112 and end at 304, just where the header hash
// begins, and its 8 bytes close a header of 312. A field that is moved or added must keep this
// sum.
static_assert(kAtSections + kSectionCount * 24 == kAtHeaderHash && kAtHeaderHash + 8 == kHeaderBytes);

const char* const kSectionNames[kSectionCount] = {"flags",  "dangling slots", "row offsets", "sources",
                                                  "shares", "names",          "name bytes",  "name index"};

// The text names' table: a power of two, at least twice the names.
uint64_t table_size_for(uint64_t count) noexcept {
    // Starts at 64 and doubles: 100 names need at least 200 places and get 256. At least half the
    // places therefore stay empty, which ends the probing in write(), and the power of two lets
    // lookups use a mask.
    uint64_t size = 64;
    while (size < 2 * count) size <<= 1;
    return size;
}

// Both helpers return true when the result fits 64 bits, the reverse of the builtins, so that
// expected_sizes can chain them with &&.
bool mul(uint64_t a, uint64_t b, uint64_t* out) noexcept { return !__builtin_mul_overflow(a, b, out); }
bool add(uint64_t a, uint64_t b, uint64_t* out) noexcept { return !__builtin_add_overflow(a, b, out); }

std::string text_of(const char* format, unsigned long long a, unsigned long long b = 0) {
    char text[200];
    // Both numbers are passed even when the format uses one, as printf ignores surplus arguments.
    // Text beyond 199 characters is cut.
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- hashing

uint64_t hash_bytes(const void* data, size_t size, uint64_t seed) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* const end = p + size;
    uint64_t h;
    // Input is taken in 32-byte stripes over four lanes, then in 8-byte words, then byte by byte:
    // 45 bytes make one stripe, one word and five single bytes. Saved checksums and the places of
    // text names both come from this function, so changing a constant or a rotation makes existing
    // files fail their checks.
    if (size >= 32) {
        uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
        for (; end - p >= 32; p += 32) {
            v1 = lane(v1, load64(p));
            v2 = lane(v2, load64(p + 8));
            v3 = lane(v3, load64(p + 16));
            v4 = lane(v4, load64(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    } else {
        h = seed + kP5;
    }
    h += uint64_t(size);
    for (; end - p >= 8; p += 8) {
        h ^= lane(0, load64(p));
        h = rotl(h, 27) * kP1 + kP4;
    }
    for (; p < end; ++p) {
        h ^= uint64_t(*p) * kP5;
        h = rotl(h, 11) * kP1;
    }
    // These last shifts and multiplications carry the high bits down into the low ones, which
    // matters because the name index keeps only the low bits of the hash.
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

uint64_t hash_section(const uint8_t* data, size_t size, int section, int threads) {
    // A section's hash is a hash of its block hashes, so blocks can be hashed in any order and on
    // any number of threads with the same result. FileWriter computes the same value while
    // streaming; the two must change together.
    const size_t n_blocks = (size + kHashBlock - 1) / kHashBlock;
    std::vector<uint64_t> block_hashes(n_blocks);
    auto hash_blocks = [&](size_t begin, size_t end) {
        for (size_t b = begin; b < end; ++b) {
            const size_t from = b * kHashBlock;
            // The block's number is its seed, and the last block may be shorter than kHashBlock.
            block_hashes[b] = hash_bytes(data + from, std::min(kHashBlock, size - from), uint64_t(b));
        }
    };
    // Allows one thread more for every four blocks, up to the number asked for: 10 blocks with 8
    // threads run on 3. A thread count of zero or less counts as one.
    const int n_threads = int(std::min<size_t>(size_t(std::max(threads, 1)), n_blocks / 4 + 1));
    if (n_threads == 1) {
        hash_blocks(0, n_blocks);
    } else {
        run_team(n_threads, [&](int t) {
            hash_blocks(share_begin(n_blocks, n_threads, t), share_begin(n_blocks, n_threads, t + 1));
        });
    }
    // An empty section has no blocks and hashes zero bytes under its section number, as
    // FileWriter::end does too.
    return hash_bytes(block_hashes.data(), n_blocks * 8, uint64_t(section));
}

// ---------------------------------------------------------------- header

void encode_header(const Header& header, uint8_t out[kHeaderBytes]) noexcept {
    // Clearing first leaves the reserved fields zero, which read_header insists on.
    std::memset(out, 0, kHeaderBytes);
    std::memcpy(out, kMagic, 8);
    store32(out + kAtVersion, header.version);
    store32(out + kAtHeaderBytes, uint32_t(kHeaderBytes));
    store64(out + kAtByteOrder, kByteOrderMark);
    store32(out + kAtFlags, header.flags);
    store64(out + kAtSlots, header.slot_count);
    store64(out + kAtNodes, header.node_count);
    store64(out + kAtEntries, header.entry_count);
    store64(out + kAtDangling, header.dangling_count);
    store64(out + kAtPadding, header.source_padding);
    store64(out + kAtNameBytes, header.name_byte_count);
    store64(out + kAtTableSize, header.name_table_size);
    store64(out + kAtFileSize, header.file_size);
    store64(out + kAtHashBlock, kHashBlock);
    for (int s = 0; s < kSectionCount; ++s) {
        uint8_t* entry = out + kAtSections + 24 * size_t(s);
        store64(entry, header.sections[s].offset);
        store64(entry + 8, header.sections[s].size);
        store64(entry + 16, header.sections[s].hash);
    }
    // Comes last because it covers the 304 bytes before it, the section hashes among them. The
    // caller must have filled in every section's entry by now.
    store64(out + kAtHeaderHash, hash_bytes(out, kAtHeaderHash, 0));
}

namespace {

// The size each section must have, from the header's counts; false when a
// product overflows.
bool expected_sizes(const Header& h, uint64_t sizes[kSectionCount]) noexcept {
    const bool text = h.flags & kTextNames;
    const uint64_t index_width = (h.flags & kWideIds) ? 8 : 4;
    uint64_t padded;
    // Each step runs only if the ones before it fitted, and the comma expressions store a plain
    // count and yield true to keep the chain going. The first test keeps slot_count + 1 from
    // wrapping to 0. On false, the later sizes are left unset. With 3 slots, the names section
    // takes 32 bytes for text offsets and 24 for integer names.
    return h.slot_count < UINT64_MAX && add(h.entry_count, h.source_padding, &padded) &&
           (sizes[kFlags] = h.slot_count, true) && mul(h.dangling_count, 8, &sizes[kDangling]) &&
           mul(h.slot_count + 1, 8, &sizes[kRowOffsets]) && mul(padded, index_width, &sizes[kSources]) &&
           mul(h.entry_count, 8, &sizes[kShares]) &&
           mul(text ? h.slot_count + 1 : h.slot_count, 8, &sizes[kNames]) &&
           (sizes[kNameBytes] = h.name_byte_count, true) && mul(h.name_table_size, 4, &sizes[kNameIndex]);
}

}  // namespace

// Fills *out only on success and otherwise puts one sentence in *what. Section contents are not
// examined here; verify_sections does that and relies on the counts and offsets accepted here.
bool read_header(const uint8_t* data, size_t file_size, Header* out, std::string* what) {
    // The size is tested first, so an empty file, for which Mapping::map maps nothing, never
    // reaches memcmp.
    if (file_size < 8 || std::memcmp(data, kMagic, 8) != 0) {
        *what = "not a norvane ranker file (its first bytes are not the format's magic)";
        return false;
    }
    if (file_size < kHeaderBytes) {
        *what = text_of("truncated: %llu bytes, less than the header's %llu", file_size, kHeaderBytes);
        return false;
    }
    Header h;
    h.version = load32(data + kAtVersion);
    if (h.version > kVersion) {
        *what = text_of("format version %llu is newer than this norvane reads (%llu): save it again "
                        "with this version or upgrade norvane",
                        h.version, kVersion);
        return false;
    }
    if (h.version == 0) {
        *what = "format version 0 is not a version of the format";
        return false;
    }
    if (load64(data + kAtByteOrder) != kByteOrderMark) {
        *what = "written on a machine of another byte order";
        return false;
    }
    if (load32(data + kAtHeaderBytes) != kHeaderBytes) {
        *what = text_of("a header of %llu bytes, where version 1 has %llu", load32(data + kAtHeaderBytes),
                        kHeaderBytes);
        return false;
    }
    // The fields tested above have messages of their own; from here on a damaged header is
    // reported as such before any of its counts is used.
    if (load64(data + kAtHeaderHash) != hash_bytes(data, kAtHeaderHash, 0)) {
        *what = "header checksum mismatch: the header is corrupted";
        return false;
    }
    h.flags = load32(data + kAtFlags);
    h.slot_count = load64(data + kAtSlots);
    h.node_count = load64(data + kAtNodes);
    h.entry_count = load64(data + kAtEntries);
    h.dangling_count = load64(data + kAtDangling);
    h.source_padding = load64(data + kAtPadding);
    h.name_byte_count = load64(data + kAtNameBytes);
    h.name_table_size = load64(data + kAtTableSize);
    h.file_size = load64(data + kAtFileSize);
    for (int s = 0; s < kSectionCount; ++s) {
        const uint8_t* entry = data + kAtSections + 24 * size_t(s);
        h.sections[s] = SectionEntry{load64(entry), load64(entry + 8), load64(entry + 16)};
    }
    // The exact size is required, so a file that lost its tail or gained bytes is refused before
    // any section is located.
    if (h.file_size != file_size) {
        *what = text_of(h.file_size > file_size ? "truncated: the header says %llu bytes, the file has %llu"
                                                : "the header says %llu bytes, the file has %llu",
                        h.file_size, file_size);
        return false;
    }
    // An unknown flag could mean a layout this code would misread. The block size must match as
    // well, since the section hashes are built from blocks of that size.
    if ((h.flags & ~uint32_t(kKnownFlags)) != 0 || load32(data + kAtReserved32) != 0 ||
        load64(data + kAtReserved64) != 0 || load64(data + kAtHashBlock) != kHashBlock) {
        *what = "unknown layout flags or reserved fields set";
        return false;
    }
    // The text index stores slot + 1 in 32 bits with 0 for an empty place, hence the limit on
    // slots. The test must precede table_size_for below, whose doubling would overflow on a huge
    // node count.
    if (h.node_count > h.slot_count || h.slot_count >= UINT32_MAX) {
        *what = text_of("%llu nodes in %llu slots: more nodes than slots, or 2^32 - 1 slots or more",
                        h.node_count, h.slot_count);
        return false;
    }
    if (h.dangling_count > h.slot_count || h.source_padding != kSourcePadding) {
        *what = "a count outside its range (dangling slots, source padding)";
        return false;
    }
    const bool text = h.flags & kTextNames;
    // Text names need the table size that write() would choose, 256 for 100 nodes; integer names
    // need one index entry per node, 100 here, and no name bytes.
    if (text ? h.name_table_size != table_size_for(h.node_count)
             : (h.name_table_size != h.node_count || h.name_byte_count != 0)) {
        *what = "a name index or name bytes of the wrong size";
        return false;
    }
    uint64_t sizes[kSectionCount];
    if (!expected_sizes(h, sizes)) {
        *what = "counts whose sections overflow 64 bits";
        return false;
    }
    uint64_t end = kDataStart;
    for (int s = 0; s < kSectionCount; ++s) {
        const SectionEntry& section = h.sections[s];
        // Each section must begin exactly where the previous one ended, rounded up, so sections
        // can neither overlap nor leave an unexplained gap. The size is compared with file_size
        // before being subtracted from it, which keeps the unsigned subtraction from wrapping.
        if (section.offset != end || section.size != sizes[s] || section.size > file_size ||
            section.offset > file_size - section.size) {
            *what = std::string("section ") + kSectionNames[s] + text_of(
                " at %llu of %llu bytes is not where its counts put it, or outside the file", section.offset,
                section.size);
            return false;
        }
        end = section.offset + section.size;
        // The last section is not rounded up, matching the layout in write(), so its end is the
        // end of the file.
        if (s + 1 < kSectionCount) end = align_up(end);
    }
    if (end != file_size) {
        *what = text_of("%llu bytes after the last section (the file has %llu)", file_size - end, file_size);
        return false;
    }
    // No hash covers the bytes between the header and the sections: they
    // must be zero, so that no flipped byte goes unseen.
    uint64_t gap = kHeaderBytes;
    for (int s = 0; s < kSectionCount; ++s) {
        for (uint64_t at = gap; at < h.sections[s].offset; ++at) {
            if (data[at] != 0) {
                *what = text_of("byte %llu, between the header and the sections, is not zero", at);
                return false;
            }
        }
        gap = h.sections[s].offset + h.sections[s].size;
    }
    *out = h;
    return true;
}

// ---------------------------------------------------------------- views

SnapshotArrays rows_of(const uint8_t* data, const Header& h) noexcept {
    // The result points into data and copies nothing, so the mapping must outlive it. The header
    // must have passed read_header, which holds the sections to the aligned offsets that the typed
    // pointers need.
    SnapshotArrays rows;
    rows.slot_count = size_t(h.slot_count);
    rows.node_count = int64_t(h.node_count);
    rows.entry_count = int64_t(h.entry_count);
    rows.dangling_count = size_t(h.dangling_count);
    rows.wide_ids = h.flags & kWideIds;
    rows.negative_shares = h.flags & kNegativeShares;
    rows.flags = data + h.sections[kFlags].offset;
    rows.dangling_slots = reinterpret_cast<const int64_t*>(data + h.sections[kDangling].offset);
    rows.row_offsets = reinterpret_cast<const int64_t*>(data + h.sections[kRowOffsets].offset);
    rows.sources = data + h.sections[kSources].offset;
    rows.shares = reinterpret_cast<const double*>(data + h.sections[kShares].offset);
    return rows;
}

NameView names_of(const uint8_t* data, const Header& h) noexcept {
    NameView names;
    names.text = h.flags & kTextNames;
    names.count = size_t(h.slot_count);
    names.live = size_t(h.node_count);
    // With text names these are slot_count + 1 offsets into bytes; otherwise they are one integer
    // name per slot.
    names.values = reinterpret_cast<const int64_t*>(data + h.sections[kNames].offset);
    names.bytes = reinterpret_cast<const char*>(data + h.sections[kNameBytes].offset);
    names.byte_count = size_t(h.name_byte_count);
    names.index = reinterpret_cast<const uint32_t*>(data + h.sections[kNameIndex].offset);
    names.index_size = size_t(h.name_table_size);
    return names;
}

// Needs text names and a slot below count, since it reads values[slot + 1]. Offsets that run
// backwards or past the name bytes give an empty view; the sign is tested before the cast, so a
// negative offset cannot pass as a large one.
std::string_view NameView::text_at(size_t slot) const noexcept {
    const int64_t first = values[slot], last = values[slot + 1];
    if (first < 0 || last < first || uint64_t(last) > byte_count) return {};
    return std::string_view(bytes + first, size_t(last - first));
}

// Binary search through index, which lists the live slots in ascending order of name. Names 30,
// 10, 20 in slots 0 to 2 give the index 1, 2, 0; looking for 20 narrows to position 1 and returns
// slot 2. Returns -1 when the name is absent or the names are text.
int64_t NameView::find(int64_t value) const noexcept {
    if (text) return -1;
    size_t lo = 0, hi = live;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const uint32_t slot = index[mid];
        // Tested on each probe, so that an index entry out of range ends the search before it can
        // read outside values.
        if (slot >= count) return -1;
        if (values[slot] < value) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // lo is now the first position whose name is not below value. It equals live when all names
    // are smaller or there are none, and that is tested first because index has no entry there.
    if (lo == live || index[lo] >= count || values[index[lo]] != value) return -1;
    return int64_t(index[lo]);
}

// Hashes the name to a starting place and steps forward, wrapping at the end. An empty place
// proves the name absent, because write() would have put it there. The mask needs a power-of-two
// table, which read_header has enforced.
int64_t NameView::find(std::string_view name) const noexcept {
    if (!text || index_size == 0) return -1;
    const size_t mask = index_size - 1;
    size_t i = size_t(hash_bytes(name.data(), name.size(), 0)) & mask;
    // The probe count is bounded so that a table without an empty place still ends the search.
    for (size_t probes = 0; probes < index_size; ++probes, i = (i + 1) & mask) {
        const uint32_t entry = index[i];
        if (entry == 0 || entry > count) return -1;
        if (text_at(entry - 1) == name) return int64_t(entry - 1);
    }
    return -1;
}

// ---------------------------------------------------------------- checks

bool check_structure(const uint8_t* data, const Header& h, std::string* what, int threads) {
    // Needs a header that read_header accepted, since the loops below take their bounds from its
    // counts.
    const SnapshotArrays rows = rows_of(data, h);
    const size_t n_slots = rows.slot_count;
    size_t d = 0, n_live = 0;
    for (size_t i = 0; i < n_slots; ++i) {
        const uint8_t flag = rows.flags[i];
        // A slot is empty (0), live (1) or live and dangling (3); dangling without live (2) is
        // refused.
        if (flag != 0 && flag != kSlotLive && flag != (kSlotLive | kSlotDangling)) {
            *what = text_of("slot %llu has flags %llu, neither a node's nor an empty slot's", i, flag);
            return false;
        }
        n_live += flag != 0;
        if (flag & kSlotDangling) {
            // d walks the dangling list in step with the slots, so the list must hold exactly the
            // flagged slots, ascending and without repeats: flags 1, 3, 0, 3 require the list 1,
            // 3. Testing d first prevents a read past the list's end, and the test after the loop
            // catches entries left over.
            if (d == rows.dangling_count || rows.dangling_slots[d] != int64_t(i)) {
                *what = "the dangling slots are not the slots flagged dangling";
                return false;
            }
            ++d;
        }
    }
    if (d != rows.dangling_count) {
        *what = "the dangling slots are not the slots flagged dangling";
        return false;
    }
    if (n_live != h.node_count) {
        *what = text_of("%llu slots are flagged live, for %llu nodes", n_live, h.node_count);
        return false;
    }
    if (rows.row_offsets[0] != 0 || rows.row_offsets[n_slots] != rows.entry_count) {
        *what = "the row offsets do not run from 0 to the entry count";
        return false;
    }
    for (size_t i = 0; i < n_slots; ++i) {
        // Together with the two end values checked above, ascending offsets keep every row inside
        // the entries.
        if (rows.row_offsets[i + 1] < rows.row_offsets[i]) {
            *what = text_of("row offset %llu is below the one before it", i + 1);
            return false;
        }
        if (rows.flags[i] == 0 && rows.row_offsets[i + 1] != rows.row_offsets[i]) {
            *what = text_of("empty slot %llu has a row", i);
            return false;
        }
    }
    const size_t n_entries = size_t(rows.entry_count);
    // Workers gather their findings in locals and store to these at most once each. Each flag only
    // ever moves one way, so the order of the threads does not matter.
    std::atomic<bool> sources_ok{true};
    std::atomic<bool> any_negative{false};
    auto check_sources = [&](size_t begin, size_t end) {
        bool ok = true, negative = false;
        // A share of NaN or -0.0 compares false here and does not count as negative.
        for (size_t k = begin; k < end; ++k) negative |= rows.shares[k] < 0.0;
        if (negative) any_negative.store(true, std::memory_order_relaxed);
        if (rows.wide_ids) {
            const auto* s = static_cast<const int64_t*>(rows.sources);
            // The sign is tested as well as the bound, so that a negative id is not accepted
            // through the cast.
            for (size_t k = begin; k < end; ++k) ok &= s[k] >= 0 && uint64_t(s[k]) < n_slots;
        } else {
            const auto* s = static_cast<const uint32_t*>(rows.sources);
            for (size_t k = begin; k < end; ++k) ok &= s[k] < n_slots;
        }
        if (!ok) sources_ok.store(false, std::memory_order_relaxed);
    };
    // Allows one thread more for every 2^22 entries: 10,000,000 entries run on at most 3.
    const int n_threads = int(std::min<size_t>(size_t(std::max(threads, 1)), n_entries / (size_t(1) << 22) + 1));
    if (n_threads == 1) {
        check_sources(0, n_entries);
    } else {
        run_team(n_threads, [&](int t) {
            check_sources(share_begin(n_entries, n_threads, t), share_begin(n_entries, n_threads, t + 1));
        });
    }
    if (!sources_ok.load()) {
        *what = "an entry's source is not a slot";
        return false;
    }
    if (any_negative.load() != rows.negative_shares) {
        *what = "the negative-shares flag disagrees with the shares";
        return false;
    }
    const size_t width = rows.wide_ids ? 8 : 4;
    // The padding lies right after the last entry, 256 ids of the file's width: 1024 bytes for
    // narrow ids, 2048 for wide ones.
    const uint8_t* padding = static_cast<const uint8_t*>(rows.sources) + n_entries * width;
    for (size_t k = 0; k < kSourcePadding * width; ++k) {
        if (padding[k] != 0) {
            *what = "the sources' padding is not zero";
            return false;
        }
    }
    const NameView names = names_of(data, h);
    if (names.text) {
        if (names.values[0] != 0 || uint64_t(names.values[n_slots]) != names.byte_count) {
            *what = "the name offsets do not run from 0 to the name bytes";
            return false;
        }
        for (size_t i = 0; i < n_slots; ++i) {
            if (names.values[i + 1] < names.values[i]) {
                *what = text_of("name offset %llu is below the one before it", i + 1);
                return false;
            }
        }
        size_t used = 0;
        for (size_t i = 0; i < names.index_size; ++i) {
            if (names.index[i] > n_slots) {
                *what = "the name index names no slot";
                return false;
            }
            // Counts the occupied places, which must equal the live names; the lookups below
            // depend on this to rule out surplus entries.
            used += names.index[i] != 0;
        }
        if (used != names.live) {
            *what = "the name index does not hold every name once";
            return false;
        }
        for (size_t i = 0; i < names.index_size; ++i) {
            if (names.index[i] != 0 && rows.flags[names.index[i] - 1] == 0) {
                *what = "the name index names an empty slot";
                return false;
            }
        }
        for (size_t i = 0; i < n_slots; ++i) {
            // Two slots with one name would both find the same entry, so one of them gets the
            // wrong slot back. If every live slot finds itself and the occupied places number the
            // live slots, each name is indexed exactly once.
            if (rows.flags[i] != 0 && names.find(names.text_at(i)) != int64_t(i)) {
                *what = text_of("name %llu is repeated or not found by the name index", i);
                return false;
            }
        }
    } else {
        for (size_t i = 0; i < names.live; ++i) {
            // The bound is tested before the entry is used, and the previous entry passed the same
            // test one round earlier. Strictly ascending names rule out repeats, so as many live
            // entries as nodes must cover all live slots.
            if (names.index[i] >= n_slots || rows.flags[names.index[i]] == 0 ||
                (i > 0 && names.values[names.index[i - 1]] >= names.values[names.index[i]])) {
                *what = "the name index is not the slots in ascending order of their names";
                return false;
            }
        }
    }
    return true;
}

// Checksums come first, so damage is reported by section before the structure is examined. Reads
// every section whole, and needs a header accepted by read_header.
bool verify_sections(const uint8_t* data, const Header& h, int threads, std::string* what) {
    for (int s = 0; s < kSectionCount; ++s) {
        const SectionEntry& section = h.sections[s];
        if (hash_section(data + section.offset, size_t(section.size), s, threads) != section.hash) {
            *what = std::string("checksum mismatch in section ") + kSectionNames[s] + ": the file is corrupted";
            return false;
        }
    }
    return check_structure(data, h, what, threads);
}

// ---------------------------------------------------------------- writing

namespace {

// Writes one file: sections streamed through a block buffer that hashes each
// block as it goes; errors kept as the first failed step.
class FileWriter {
public:
    // The descriptor stays the caller's to close. The buffer holds exactly one hash block, so each
    // full flush is one block of the section's hash.
    explicit FileWriter(int fd) : fd_(fd), buffer_(allocate_block<uint8_t>(kHashBlock)) {}

    // An empty step name means no error, so every name passed to fail() must be non-empty.
    bool ok() const noexcept { return error_.what.empty(); }
    const WriteError& error() const noexcept { return error_; }

    // Must be called before each section's put(), as it resets the block hashes. Seeking over the
    // alignment gap in a new file leaves bytes that read as zero, which read_header requires.
    void begin(uint64_t offset) {
        if (!ok()) return;
        if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) fail("seek");
        block_hashes_.clear();
        fill_ = 0;
    }
    void put(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0 && ok()) {
            const size_t take = std::min(size, kHashBlock - fill_);
            std::memcpy(buffer_.get() + fill_, p, take);
            fill_ += take, p += take, size -= take;
            if (fill_ == kHashBlock) flush();
        }
    }
    template <typename T>
    void put_value(T value) {
        put(&value, sizeof value);
    }
    // Flushes the last partial block, then hashes the block hashes as hash_section does. After a
    // failure the value means nothing, and write() discards the file.
    uint64_t end(int section) {
        if (fill_ > 0) flush();
        return hash_bytes(block_hashes_.data(), block_hashes_.size() * 8, uint64_t(section));
    }
    void write_at(const void* data, size_t size, uint64_t offset) {
        if (!ok()) return;
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            // pwrite may write less than asked, so the loop goes on from where it stopped, and an
            // interrupted call is repeated.
            const ssize_t n = ::pwrite(fd_, p, size, off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("write");
            p += n, size -= size_t(n), offset += uint64_t(n);
        }
    }
    void fail(const char* step) {
        // Keeps only the first failure and reads errno, so it must be called straight after the
        // step that failed.
        if (ok()) error_ = WriteError{errno, step};
    }

private:
    void flush() {
        // The hash is taken before fill_ is cleared, and its seed is the number of blocks already
        // hashed, the same numbering as in hash_section.
        block_hashes_.push_back(hash_bytes(buffer_.get(), fill_, uint64_t(block_hashes_.size())));
        const uint8_t* p = buffer_.get();
        size_t size = fill_;
        fill_ = 0;
        while (size > 0 && ok()) {
            const ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("write");
            p += n, size -= size_t(n);
        }
    }

    int fd_;
    Block<uint8_t> buffer_;
    size_t fill_ = 0;
    std::vector<uint64_t> block_hashes_;
    WriteError error_;
};

// Together with the process id, this gives saves running at the same time in one process different
// temporary names.
std::atomic<unsigned> temp_counter{0};

}  // namespace

// Writes everything to a temporary file and renames it over path at the end, so a failed save
// leaves an existing file as it was. names.count must equal rows.slot_count, as the section sizes
// come from the latter and the names written from the former.
bool write(const char* path, const SnapshotArrays& rows, const NameSource& names, WriteError* error) {
    Header h;
    h.flags = (rows.wide_ids ? uint32_t(kWideIds) : 0u) | (names.text ? uint32_t(kTextNames) : 0u) |
              (rows.negative_shares ? uint32_t(kNegativeShares) : 0u);
    h.slot_count = rows.slot_count;
    h.node_count = uint64_t(rows.node_count);
    h.entry_count = uint64_t(rows.entry_count);
    h.dangling_count = rows.dangling_count;
    h.name_byte_count = names.text ? names.byte_count : 0;
    h.name_table_size = names.text ? table_size_for(h.node_count) : h.node_count;
    if (rows.slot_count >= UINT32_MAX) {
        *error = WriteError{0, "a file holds fewer than 2^32 - 1 slots"};
        return false;
    }
    uint64_t sizes[kSectionCount];
    expected_sizes(h, sizes);
    // Lays the sections out by the rule read_header checks: each starts at the aligned end of the
    // one before, and the last is not padded.
    uint64_t at = kDataStart;
    for (int s = 0; s < kSectionCount; ++s) {
        h.sections[s].offset = at;
        h.sections[s].size = sizes[s];
        at = at + sizes[s];
        if (s + 1 < kSectionCount) at = align_up(at);
    }
    h.file_size = at;

    // The name index, before any byte is written.
    std::vector<uint32_t, BlockAllocator<uint32_t>> index(size_t(h.name_table_size), 0);
    if (names.text) {
        const size_t mask = index.size() - 1;
        for (size_t i = 0; i < names.count; ++i) {
            if (rows.flags[i] == 0) continue;
            const std::string_view text(names.bytes + names.offsets[i], size_t(names.offsets[i + 1] - names.offsets[i]));
            // Linear probing, in the same order as NameView::find. It ends because the table has
            // at least twice as many places as names.
            size_t k = size_t(hash_bytes(text.data(), text.size(), 0)) & mask;
            while (index[k] != 0) k = (k + 1) & mask;
            // Stored as slot + 1, since 0 marks a free place.
            index[k] = uint32_t(i + 1);
        }
    } else {
        size_t k = 0;
        for (size_t i = 0; i < names.count; ++i) {
            // The flags must mark exactly node_count live slots, because index was sized by that
            // count.
            if (rows.flags[i] != 0) index[k++] = uint32_t(i);
        }
        const int64_t* values = names.values;
        std::sort(index.begin(), index.end(), [values](uint32_t a, uint32_t b) { return values[a] < values[b]; });
    }

    const std::string target(path);
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary file goes in the target's directory, since a rename cannot cross file systems:
    // data/g.bin gives data/.g.bin.tmp123-0 for process 123, and a bare g.bin gives
    // .g.bin.tmp123-0.
    const std::string temp = target.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." + base + ".tmp" +
                             std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
    // O_EXCL makes the call fail rather than write into a file that already has this name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = WriteError{errno, "create a file beside it"};
        return false;
    }
    FileWriter out(fd);
    // Sections in order, each hashed as written.
    out.begin(h.sections[kFlags].offset);
    out.put(rows.flags, rows.slot_count);
    h.sections[kFlags].hash = out.end(kFlags);
    out.begin(h.sections[kDangling].offset);
    out.put(rows.dangling_slots, rows.dangling_count * 8);
    h.sections[kDangling].hash = out.end(kDangling);
    out.begin(h.sections[kRowOffsets].offset);
    out.put(rows.row_offsets, (rows.slot_count + 1) * 8);
    h.sections[kRowOffsets].hash = out.end(kRowOffsets);
    out.begin(h.sections[kSources].offset);
    const size_t n_entries = size_t(rows.entry_count);
    // The padding is saved with the entries, so rows.sources must be readable for kSourcePadding
    // ids past the last one.
    out.put(rows.sources, (n_entries + kSourcePadding) * (rows.wide_ids ? 8 : 4));
    h.sections[kSources].hash = out.end(kSources);
    out.begin(h.sections[kShares].offset);
    out.put(rows.shares, n_entries * 8);
    h.sections[kShares].hash = out.end(kShares);
    out.begin(h.sections[kNames].offset);
    if (names.text) {
        out.put(names.offsets, (names.count + 1) * 8);
    } else {
        out.put(names.values, names.count * 8);
    }
    h.sections[kNames].hash = out.end(kNames);
    out.begin(h.sections[kNameBytes].offset);
    if (names.text) out.put(names.bytes, names.byte_count);
    h.sections[kNameBytes].hash = out.end(kNameBytes);
    out.begin(h.sections[kNameIndex].offset);
    out.put(index.data(), index.size() * 4);
    h.sections[kNameIndex].hash = out.end(kNameIndex);

    uint8_t header_bytes[kHeaderBytes];
    encode_header(h, header_bytes);
    // The page before the first section: the header, then zeros.
    std::vector<uint8_t> first_page(kDataStart, 0);
    std::memcpy(first_page.data(), header_bytes, kHeaderBytes);
    // The header is written after the sections because their hashes are known only now.
    out.write_at(first_page.data(), first_page.size(), 0);
    // Seeking does not lengthen a file. With no nodes, for example, the integer name index is
    // empty and the file could end before that section's offset; this gives it exactly the size in
    // the header.
    if (out.ok() && ::ftruncate(fd, off_t(h.file_size)) != 0) out.fail("set the file's size");
    // The data must reach storage before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (out.ok() && ::fsync(fd) != 0) out.fail("sync");
    // Runs after a failure too, so the descriptor is always released; fail() then keeps the
    // earlier error.
    if (::close(fd) != 0) out.fail("close");
    if (out.ok() && std::rename(temp.c_str(), path) != 0) out.fail("rename it into place");
    if (!out.ok()) {
        *error = out.error();
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- mapping

Mapping::~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

// On false, errno tells why. Because write() replaces a file by renaming, a mapping made earlier
// keeps showing the old contents.
bool Mapping::map(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        // close() may change errno, so the reason is saved around it.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        // fstat succeeded, so errno is set by hand to give the caller a reason.
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // mmap refuses a length of zero. An empty file therefore counts as a success with nothing
    // mapped, and read_header then rejects it by its size.
    if (info.st_size > 0) {
        void* data = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        // The mapping remains valid after the descriptor is closed below, and the destructor
        // unmaps it.
        data_ = static_cast<uint8_t*>(data);
        size_ = size_t(info.st_size);
    }
    ::close(fd);
    return true;
}

}  // namespace norvane::graph_file
