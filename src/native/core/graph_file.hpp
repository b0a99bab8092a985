// A prepared graph saved to a file and read back from a read-only mapping:
// the engine's snapshot arrays and the node names, behind a versioned header
// with a hash over the header and one over each section (docs/file-format.md
// has the layout byte by byte). Plain C++: no Python header. Every failure of
// the parser is a value (a text saying what is wrong), never a crash.
#ifndef NORVANE_GRAPH_FILE_HPP
#define NORVANE_GRAPH_FILE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine.hpp"

namespace norvane::graph_file {

inline constexpr char kMagic[8] = {'\x93', 'N', 'O', 'R', 'V', 'A', 'N', 'E'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kByteOrderMark = 0x0102030405060708ULL;
// The header's bytes, its hash last; the first section starts at kDataStart.
inline constexpr size_t kHeaderBytes = 312;
inline constexpr size_t kDataStart = 4096;
inline constexpr size_t kSectionAlign = 64;
// Sections are hashed in blocks of this many bytes (on any thread), then the
// blocks' hashes in order.
inline constexpr size_t kHashBlock = size_t(1) << 20;

// kNegativeShares: some share is below 0.0 (a negative weight), so no error
// bound holds for a run.
enum : uint32_t { kWideIds = 1, kTextNames = 2, kNegativeShares = 4, kKnownFlags = 7 };

enum Section : int {
    kFlags,          // slot_count bytes: 0 (an empty slot) or kSlotLive, | kSlotDangling
    kDangling,       // dangling_count int64, ascending
    kRowOffsets,     // slot_count + 1 int64
    kSources,        // entry_count + padding, uint32 (or int64 with kWideIds)
    kShares,         // entry_count float64
    kNames,          // int names: slot_count int64; text: slot_count + 1 int64 offsets
    kNameBytes,      // text names: their UTF-8 bytes back to back; else empty
    kNameIndex,      // the live slots: int, node_count uint32 by ascending name; text, a hash table
    kSectionCount
};

struct SectionEntry {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t hash = 0;
};

// The header as read (or to be written).
struct Header {
    uint32_t version = kVersion;
    uint32_t flags = 0;
    uint64_t slot_count = 0;
    uint64_t node_count = 0;
    uint64_t entry_count = 0;
    uint64_t dangling_count = 0;
    uint64_t source_padding = kSourcePadding;
    uint64_t name_byte_count = 0;
    uint64_t name_table_size = 0;  // entries of kNameIndex
    uint64_t file_size = 0;
    SectionEntry sections[kSectionCount];
};

// The format's 64-bit hash of `size` bytes (see docs/file-format.md).
uint64_t hash_bytes(const void* data, size_t size, uint64_t seed) noexcept;
// A section's hash: its blocks' hashes (block i seeded with i), hashed in
// order with the section's index as seed. Blocks on `threads` threads; the
// same value on any count. May throw std::system_error.
uint64_t hash_section(const uint8_t* data, size_t size, int section, int threads);

// The header's bytes, its hash included.
void encode_header(const Header& header, uint8_t out[kHeaderBytes]) noexcept;

// Reads and checks the header of the file of `file_size` bytes at `data`:
// magic, version, byte order, flags, the header hash, counts that overflow
// nothing, sections in order, aligned, inside the file and of the sizes the
// counts give, and zeros between them. Reads no section. False with `what`
// set for anything wrong.
bool read_header(const uint8_t* data, size_t file_size, Header* header, std::string* what);

// Checks each section's hash against the header (on `threads` threads) and
// then what the engine and the name lookups rely on: flags, dangling list,
// row offsets, sources below slot_count and zero padding, name offsets, the
// name index. `data` is the whole file. False with `what` set.
bool verify_sections(const uint8_t* data, const Header& header, int threads, std::string* what);
// The structural checks alone (the hashes taken as right), the entries on
// up to `threads` threads.
bool check_structure(const uint8_t* data, const Header& header, std::string* what, int threads = 1);

// Views into a file whose header was read.
SnapshotArrays rows_of(const uint8_t* data, const Header& header) noexcept;

// The names of a mapped file, by slot, and their lookups.
struct NameView {
    bool text = false;
    size_t count = 0;                   // slots
    size_t live = 0;                    // nodes: the int index's length
    const int64_t* values = nullptr;    // int names, or text offsets (count + 1)
    const char* bytes = nullptr;        // text
    size_t byte_count = 0;
    const uint32_t* index = nullptr;    // int: live slots by value; text: the hash table
    size_t index_size = 0;

    std::string_view text_at(size_t slot) const noexcept;
    // The slot of a name, or -1. Bounded on any file, checked or not.
    int64_t find(int64_t value) const noexcept;
    int64_t find(std::string_view text) const noexcept;
};
NameView names_of(const uint8_t* data, const Header& header) noexcept;

// What a saved graph's names are: int64 values or UTF-8 texts, one per slot
// (an empty slot's is 0 or "", and no lookup finds it).
struct NameSource {
    bool text = false;
    size_t count = 0;
    const int64_t* values = nullptr;   // int
    const int64_t* offsets = nullptr;  // text: count + 1, from 0
    const char* bytes = nullptr;
    size_t byte_count = 0;
};

// A write that failed: errno (0 when not a system call's) and which step.
struct WriteError {
    int error_number = 0;
    std::string what;
};

// Writes `rows` and `names` to a new file beside `path` and renames it to
// `path` once complete and synced, so that `path` never names a half file.
// False with `error` set (the partial file removed). May throw
// std::bad_alloc.
bool write(const char* path, const SnapshotArrays& rows, const NameSource& names, WriteError* error);

// A whole file mapped read-only, unmapped by the destructor.
class Mapping {
public:
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    // False with errno set when the file cannot be opened or mapped; an empty
    // file maps to no bytes.
    bool map(const char* path);
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace norvane::graph_file

#endif  // NORVANE_GRAPH_FILE_HPP
