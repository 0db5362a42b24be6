// SPDX-License-Identifier: GPL-3.0-or-later
// The record of a replacement's intent, and the repair of a replacement
// that was cut off. The contracts are in fat_replacement.h.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>

#include "fat/byte_order.h"
#include "fat_replacement.h"

namespace fat {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string Hex(const std::array<std::uint8_t, kEntryBytes>& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 0xF];
    }
    return text;
}

bool FromHex(const std::string& text, std::array<std::uint8_t, kEntryBytes>& bytes) {
    if (text.size() != 2 * kEntryBytes) {
        return false;
    }
    for (std::size_t i = 0; i < kEntryBytes; ++i) {
        const std::size_t high = kHexDigits.find(text[2 * i]);
        const std::size_t low = kHexDigits.find(text[2 * i + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) {
            return false;
        }
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

// A chain as runs of clusters that follow one another: "first+count ...".
std::string Runs(const std::vector<std::uint32_t>& chain) {
    std::string text;
    for (std::size_t i = 0; i < chain.size();) {
        std::size_t run = 1;
        while (i + run < chain.size() && chain[i + run] == chain[i] + run) {
            ++run;
        }
        text += ' ' + std::to_string(chain[i]) + '+' + std::to_string(run);
        i += run;
    }
    return text;
}

bool ParseRuns(std::istringstream& line, std::uint32_t max_cluster,
               std::vector<std::uint32_t>& chain) {
    std::string run;
    while (line >> run) {
        const std::size_t plus = run.find('+');
        if (plus == std::string::npos) {
            return false;
        }
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        try {
            first = std::stoull(run.substr(0, plus));
            count = std::stoull(run.substr(plus + 1));
        } catch (const std::exception&) {
            return false;
        }
        if (first < 2 || count == 0 || first + count - 1 > max_cluster ||
            chain.size() + count > max_cluster) {
            return false;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            chain.push_back(static_cast<std::uint32_t>(first + k));
        }
    }
    return true;
}

struct Record {
    std::uint32_t volume_serial = 0;
    std::uint32_t total_sectors = 0;
    std::uint32_t cluster_count = 0;
    std::uint64_t entry_sector_offset = 0;
    std::size_t entry_in_sector = 0;
    std::array<std::uint8_t, kEntryBytes> old_entry{};
    std::array<std::uint8_t, kEntryBytes> new_entry{};
    std::vector<std::uint32_t> old_chain;
    std::vector<std::uint32_t> new_chain;
    std::uint32_t grown_cluster = 0;
    std::uint32_t grown_after = 0;  // the folder's last cluster before it grew
};

// Nothing when the text is not a whole record for this volume's geometry.
std::optional<Record> ParseRecord(const Geometry& g, const std::string& text) {
    Record r;
    std::istringstream lines(text);
    std::string line;
    bool ended = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "volume") {
            fields >> r.volume_serial >> r.total_sectors >> r.cluster_count;
        } else if (key == "entry") {
            std::string old_hex;
            std::string new_hex;
            fields >> r.entry_sector_offset >> r.entry_in_sector >> old_hex >> new_hex;
            if (!FromHex(old_hex, r.old_entry) || !FromHex(new_hex, r.new_entry)) {
                return std::nullopt;
            }
        } else if (key == "old" || key == "new") {
            if (!ParseRuns(fields, g.max_cluster(), key == "old" ? r.old_chain : r.new_chain)) {
                return std::nullopt;
            }
            continue;
        } else if (key == "grow") {
            fields >> r.grown_cluster >> r.grown_after;
        } else if (key == "end") {
            ended = true;
            break;
        }
        if (fields.fail()) {
            return std::nullopt;
        }
    }
    const auto in_volume = [&](std::uint32_t n) { return n >= 2 && n <= g.max_cluster(); };
    if (!ended || r.volume_serial != g.volume_serial || r.total_sectors != g.total_sectors ||
        r.cluster_count != g.cluster_count ||
        r.entry_in_sector + kEntryBytes > g.bytes_per_sector ||
        r.entry_sector_offset % g.bytes_per_sector != 0 ||
        r.entry_sector_offset >= static_cast<std::uint64_t>(g.total_sectors) * g.bytes_per_sector ||
        (r.grown_cluster != 0 && (!in_volume(r.grown_cluster) || !in_volume(r.grown_after)))) {
        return std::nullopt;
    }
    return r;
}

// A cluster the repair may set: the values it may find in any FAT copy
// (what the cut-off replacement may have left), and the one it leaves.
struct Change {
    std::vector<std::uint32_t> found;
    std::uint32_t target = 0;
};

// A chain the repair keeps must be whole; one it frees may be anywhere on
// its way: chained (link), cut off while it was marked taken (the new one:
// each cluster an end of chain before the links were written) or while it
// was freed (0).
void ChainChanges(const std::vector<std::uint32_t>& chain, std::uint32_t end_mark, bool free_it,
                  std::map<std::uint32_t, Change>& changes) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::uint32_t link = i + 1 < chain.size() ? chain[i + 1] : end_mark;
        changes[chain[i]] = free_it ? Change{{link, 0, end_mark}, 0} : Change{{link}, link};
    }
}

bool IsFreeSlot(const std::array<std::uint8_t, kEntryBytes>& entry) {
    return entry[0] == 0x00 || entry[0] == 0xE5;
}

// Whether `entry` is the short entry of a file whose clusters are `chain`:
// it starts there and its size takes that many clusters. A free slot names
// no chain.
bool NamesChain(const Geometry& g, const std::array<std::uint8_t, kEntryBytes>& entry,
                const std::vector<std::uint32_t>& chain) {
    if (IsFreeSlot(entry)) {
        return chain.empty();
    }
    const std::uint8_t attributes = entry[11];
    if ((attributes & 0x3F) == 0x0F || (attributes & (kAttrDirectory | kAttrVolumeLabel)) != 0) {
        return false;
    }
    const std::uint32_t first =
        Le16(&entry[26]) |
        (g.type == FatType::kFat32 ? static_cast<std::uint32_t>(Le16(&entry[20])) << 16 : 0);
    const std::uint64_t clusters =
        (static_cast<std::uint64_t>(Le32(&entry[28])) + g.cluster_bytes() - 1) / g.cluster_bytes();
    return clusters == chain.size() && first == (chain.empty() ? 0 : chain.front());
}

// Why the record cannot be what a replacement of ours wrote, whatever the
// volume holds now; "" when it can. Its entry is one file's before and
// after (or a free slot that became the file), each naming the chain the
// record gives for it, in a folder's place on the volume; its chains and a
// grown cluster share no cluster.
std::string RecordProblem(const Geometry& g, const Record& r) {
    if (IsFreeSlot(r.new_entry) || !NamesChain(g, r.new_entry, r.new_chain)) {
        return "its new entry does not name its new clusters";
    }
    if (!NamesChain(g, r.old_entry, r.old_chain)) {
        return "its old entry does not name its old clusters";
    }
    if (!IsFreeSlot(r.old_entry) &&
        !std::equal(r.old_entry.begin(), r.old_entry.begin() + 11, r.new_entry.begin())) {
        return "its old and new entries are different files";
    }
    const std::uint64_t at = r.entry_sector_offset;
    const std::uint64_t root_at = g.FixedRootOffset();
    const bool in_fixed_root =
        g.type != FatType::kFat32 && at >= root_at &&
        at < root_at + static_cast<std::uint64_t>(g.root_dir_sectors) * g.bytes_per_sector;
    const bool in_data = at >= g.ClusterOffset(2) && at < g.ClusterOffset(g.max_cluster() + 1);
    if (!in_fixed_root && !in_data) {
        return "its entry lies outside every folder";
    }
    if (r.grown_cluster != 0 && (at != g.ClusterOffset(r.grown_cluster) || r.entry_in_sector != 0 ||
                                 !IsFreeSlot(r.old_entry))) {
        return "its entry is not in the cluster its folder grew by";
    }
    std::set<std::uint32_t> clusters;
    std::size_t count = 0;
    for (const std::vector<std::uint32_t>* chain : {&r.old_chain, &r.new_chain}) {
        clusters.insert(chain->begin(), chain->end());
        count += chain->size();
    }
    if (r.grown_cluster != 0) {
        clusters.insert(r.grown_cluster);
        clusters.insert(r.grown_after);
        count += 2;
    }
    if (clusters.size() != count) {
        return "its clusters repeat";
    }
    return "";
}

// Every cluster a directory entry of the volume starts at, found by walking
// every folder from the root.
std::vector<bool> ReferencedClusters(const VolumeParts& v) {
    std::vector<bool> referenced(static_cast<std::size_t>(v.g.max_cluster()) + 1, false);
    std::deque<FolderLocation> pending{RootFolder(v.g)};
    if (!pending.front().fixed_root) {
        referenced[pending.front().first_cluster] = true;
    }
    while (!pending.empty()) {
        const FolderLocation where = pending.front();
        pending.pop_front();
        const Folder folder = ReadFolder(v, where, "a folder");
        for (const FoundEntry& found : folder.entries) {
            const std::uint32_t first = found.entry.first_cluster;
            if (found.entry.short_name == "." || found.entry.short_name == ".." ||
                !v.table.IsNext(first) || referenced[first]) {
                continue;
            }
            referenced[first] = true;
            if (found.entry.is_directory()) {
                pending.push_back(FolderLocation{false, first});
            }
        }
    }
    return referenced;
}

// True when no directory entry starts in the clusters to be freed and no
// link from outside the record leads into them: nobody else owns them.
bool NobodyElseOwns(const VolumeParts& v, const std::map<std::uint32_t, Change>& changes,
                    const std::set<std::uint32_t>& to_free) {
    const std::vector<bool> referenced = ReferencedClusters(v);
    for (const std::uint32_t n : to_free) {
        if (referenced[n]) {
            return false;
        }
    }
    bool foreign_link = false;
    v.table.ForEachStoredEntry([&](std::uint32_t n, std::uint32_t value) {
        foreign_link = foreign_link || (!changes.contains(n) && to_free.contains(value));
    });
    return !foreign_link;
}

}  // namespace

std::string IntentRecord(const Geometry& g, const ReplacementPlan& plan) {
    std::string text = "volume " + std::to_string(g.volume_serial) + ' ' +
                       std::to_string(g.total_sectors) + ' ' + std::to_string(g.cluster_count) +
                       '\n';
    text += "entry " + std::to_string(plan.entry_sector_offset) + ' ' +
            std::to_string(plan.entry_in_sector) + ' ' + Hex(plan.old_entry) + ' ' +
            Hex(plan.new_entry_bytes) + '\n';
    text += "old" + Runs(plan.old_chain) + '\n';
    text += "new" + Runs(plan.new_chain) + '\n';
    if (plan.grows) {
        text += "grow " + std::to_string(plan.grown_cluster) + ' ' +
                std::to_string(plan.folder.clusters.back()) + '\n';
    }
    return text + "end\n";
}

RepairOutcome FinishInterrupted(const VolumeParts& v, const std::string& text) {
    using Kind = RepairOutcome::Kind;
    const std::optional<Record> record = ParseRecord(v.g, text);
    if (!record) {
        return {Kind::kStale,
                "the record of an interrupted replacement does not fit this volume; left as it is"};
    }
    if (const std::string problem = RecordProblem(v.g, *record); !problem.empty()) {
        return {Kind::kStale, "the record of an interrupted replacement is not one of ours (" +
                                  problem + "); left as it is"};
    }
    std::array<std::uint8_t, kEntryBytes> entry{};
    v.device.Read(record->entry_sector_offset + record->entry_in_sector,
                  Writable(entry.data(), entry.size()));
    const bool done = entry == record->new_entry;
    if (!done && entry != record->old_entry) {
        return {Kind::kStale,
                "the file an interrupted replacement wrote has changed since; left as it is"};
    }
    const std::uint32_t end_mark = v.table.EndMark();
    std::map<std::uint32_t, Change> changes;
    ChainChanges(record->new_chain, end_mark, !done, changes);
    ChainChanges(record->old_chain, end_mark, done, changes);
    if (record->grown_cluster != 0) {
        // Cut off before its entry was written, the grown folder shrinks back.
        const std::uint32_t grown = record->grown_cluster;
        changes[record->grown_after] =
            done ? Change{{grown}, grown} : Change{{end_mark, grown}, end_mark};
        changes[grown] = done ? Change{{end_mark}, end_mark} : Change{{0, end_mark}, 0};
    }
    std::vector<std::uint32_t> clusters;
    std::set<std::uint32_t> to_free;
    for (const auto& [n, change] : changes) {
        clusters.push_back(n);
        if (change.target == 0) {
            to_free.insert(n);
        }
    }
    for (std::uint32_t copy = 0; copy < v.g.fat_count; ++copy) {
        if (!v.g.mirrored && copy != v.g.active_fat) {
            continue;
        }
        const FatTable table(v.device, v.g, copy);
        for (const auto& [n, change] : changes) {
            // Any end mark ends a chain; tools differ in the one they write.
            const std::uint32_t value = table.IsEnd(table.Get(n)) ? end_mark : table.Get(n);
            if (std::find(change.found.begin(), change.found.end(), value) == change.found.end()) {
                return {Kind::kStale,
                        "the clusters of an interrupted replacement have changed since; left as "
                        "they are"};
            }
        }
    }
    // Who owns what is judged on the volume as the repair leaves it: cut
    // off at the wrong moment, a folder may run into a cluster the repair
    // gives back, and only the repaired FAT shows where it ends.
    OverlayBlockDevice repaired(v.device);
    FatTable repaired_table(repaired, v.g);
    for (const auto& [n, change] : changes) {
        repaired_table.Set(n, change.target);
    }
    repaired_table.WriteChanges();
    if (!to_free.empty() &&
        !NobodyElseOwns(VolumeParts{repaired, v.g, repaired_table}, changes, to_free)) {
        return {Kind::kStale,
                "the clusters of an interrupted replacement belong to another file now; left as "
                "they are"};
    }
    v.table.CheckCopiesAgree(v.table.SectorsOf(clusters),
                             std::set<std::uint32_t>(clusters.begin(), clusters.end()));
    // What stays taken first (a folder's end where it grew), then, after a
    // flush, what is freed: no link is ever left leading into a free cluster.
    for (const bool freeing : {false, true}) {
        bool any = false;
        for (const auto& [n, change] : changes) {
            if ((change.target == 0) != freeing) {
                continue;
            }
            const std::uint32_t current = v.table.Get(n);
            // Set even when unchanged here: every copy gets this copy's sector.
            v.table.Set(n, v.table.IsEnd(change.target) && v.table.IsEnd(current) ? current
                                                                                  : change.target);
            any = true;
        }
        if (!any) {
            continue;
        }
        v.table.WriteChanges();
        if (freeing) {
            FsInfo(v.device, v.g).WriteFreeCount(v.table.CountFree());
        }
        v.device.Flush();
    }
    return done ? RepairOutcome{Kind::kFinished,
                                "finished an interrupted replacement of a file: its old clusters "
                                "are freed"}
                : RepairOutcome{Kind::kUndone,
                                "undid an interrupted replacement of a file: the old file stays "
                                "and the new clusters are freed"};
}

}  // namespace fat
