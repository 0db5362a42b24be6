// SPDX-License-Identifier: GPL-3.0-or-later
// VFAT long file names: the run of long-name entries stored before a short
// entry, in reverse order, each holding 13 UCS-2 units and the checksum of
// the short name they belong to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fat {

// The checksum long-name entries keep of the 11 stored bytes of their
// short name.
std::uint8_t ShortNameChecksum(const std::uint8_t* name11);

// Gathers one run of long-name entries as a folder is read in order.
class LongNameRun {
public:
    // A long-name entry (attributes 0x0F). An entry out of order starts over.
    void Add(const std::uint8_t* entry);
    // Anything else between long-name entries (a deleted entry) breaks the run.
    void Break() { expected_ = 0; }
    // The long name of the short entry that follows the run, in UTF-8: empty
    // unless the run is complete and its checksum matches. Starts a new run.
    std::string TakeFor(const std::uint8_t* short_entry);

private:
    // The ordinal expected next, counting down; 0: no run; -1: complete.
    int expected_ = 0;
    std::uint8_t checksum_ = 0;
    std::vector<std::uint16_t> units_;
};

}  // namespace fat
