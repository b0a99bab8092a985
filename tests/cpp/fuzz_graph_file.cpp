// libFuzzer target for the graph file's parser (make fuzz). The first byte
// picks the mode, the rest is the file. Mode bit 0: the header hash is made
// right before parsing, and the section hashes once the header reads, so
// that hostile counts, offsets and contents reach the checks behind the
// hashes. Besides the sanitizers' checks: name lookups stay in bounds on any
// file whose header reads, and a file that passes every check ranks (a few
// iterations) and finds each of its names at its own slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine.hpp"
#include "graph_file.hpp"

namespace {

namespace gf = norvane::graph_file;

void reseal_header(std::vector<uint8_t>& bytes) {
    if (bytes.size() < gf::kHeaderBytes) return;
    const uint64_t hash = gf::hash_bytes(bytes.data(), gf::kHeaderBytes - 8, 0);
    std::memcpy(bytes.data() + gf::kHeaderBytes - 8, &hash, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool reseal = data[0] & 1;
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (reseal) reseal_header(bytes);
    gf::Header header;
    std::string what;
    if (!gf::read_header(bytes.data(), bytes.size(), &header, &what)) {
        if (what.empty()) std::abort();
        return 0;
    }
    if (reseal) {
        for (int s = 0; s < gf::kSectionCount; ++s) {
            const gf::SectionEntry& section = header.sections[s];
            header.sections[s].hash = gf::hash_section(bytes.data() + section.offset, size_t(section.size), s, 1);
        }
        gf::encode_header(header, bytes.data());
    }
    // Lookups are bounded before any check of the sections.
    const gf::NameView unchecked = gf::names_of(bytes.data(), header);
    for (size_t i = 0; i < unchecked.count && i < 64; ++i) {
        if (unchecked.text) {
            unchecked.find(unchecked.text_at(i));
        } else {
            unchecked.find(unchecked.values[i]);
        }
    }
    if (!gf::verify_sections(bytes.data(), header, 1, &what)) {
        if (what.empty()) std::abort();
        return 0;
    }
    const gf::NameView names = gf::names_of(bytes.data(), header);
    const norvane::SnapshotArrays rows = gf::rows_of(bytes.data(), header);
    for (size_t i = 0; i < names.count; ++i) {
        // An empty slot's name (0 or "") is in no lookup, and may be a node's.
        if (rows.flags[i] == 0) continue;
        const int64_t found = names.text ? names.find(names.text_at(i)) : names.find(names.values[i]);
        if (found != int64_t(i)) std::abort();
    }
    // The vector owns the bytes; the keeper only marks the rows as borrowed.
    norvane::Snapshot snapshot(rows, std::make_shared<int>(0), 1 + int(data[0] >> 1) % 3);
    const size_t n = rows.slot_count;
    std::vector<double> init(n, n ? 1.0 / double(n) : 0.0), out(n);
    norvane::RunReport report;
    snapshot.run(init.data(), init.data(), init.data(), out.data(), 1, 0.85, 3, 0.0, norvane::RunPoll{}, &report);
    return 0;
}
