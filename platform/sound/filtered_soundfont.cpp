// SPDX-License-Identifier: GPL-3.0-or-later
#include "filtered_soundfont.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The preset data is read whole into memory; FluidR3's is under 1 MiB.
constexpr std::uint64_t kMaxPresetDataBytes = 64ull << 20;
// The generator whose amount is the index of a preset zone's instrument.
constexpr std::uint16_t kInstrumentGenerator = 41;

std::uint16_t U16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void PutU16(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t value) {
    bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

void AppendU32(std::vector<std::uint8_t>& bytes, std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
}

void AppendId(std::vector<std::uint8_t>& bytes, std::string_view id) {
    bytes.insert(bytes.end(), id.begin(), id.end());
}

// One sub-chunk of records; the last record is the terminal one.
struct Table {
    std::span<const std::uint8_t> bytes;
    std::size_t record_size = 0;

    std::size_t count() const { return bytes.size() / record_size; }
    std::span<const std::uint8_t> Record(std::size_t i) const {
        return bytes.subspan(i * record_size, record_size);
    }
};

// The sub-chunks of a pdta list, in the order FluidSynth requires them.
enum TableIndex { kPhdr, kPbag, kPmod, kPgen, kInst, kIbag, kImod, kIgen, kShdr, kTableCount };
constexpr std::array<std::pair<std::string_view, std::size_t>, kTableCount> kTables = {{
    {"phdr", 38},
    {"pbag", 4},
    {"pmod", 10},
    {"pgen", 4},
    {"inst", 22},
    {"ibag", 4},
    {"imod", 10},
    {"igen", 4},
    {"shdr", 46},
}};

std::optional<std::array<Table, kTableCount>> SplitTables(std::span<const std::uint8_t> body) {
    std::array<Table, kTableCount> tables;
    std::size_t at = 0;
    for (std::size_t i = 0; i < kTableCount; ++i) {
        if (body.size() - at < 8) {
            return std::nullopt;
        }
        const auto [id, record_size] = kTables[i];
        const std::string_view found(reinterpret_cast<const char*>(body.data() + at), 4);
        const std::uint32_t size = U32(body, at + 4);
        at += 8;
        // Every table holds at least its terminal record.
        if (found != id || size > body.size() - at || size % record_size != 0 || size == 0) {
            return std::nullopt;
        }
        tables[i] = Table{body.subspan(at, size), record_size};
        at += size;
    }
    if (at != body.size()) {
        return std::nullopt;
    }
    return tables;
}

// One level of the hierarchy: presets or instruments, each owning a run of
// bags (zones), each owning runs of generators and modulators.
struct Level {
    Table headers;
    std::size_t bag_field;  // offset of the first bag's index in a header
    Table bags;
    Table mods;
    Table gens;

    std::size_t BagOf(std::size_t header) const { return U16(headers.Record(header), bag_field); }
    std::size_t GenOf(std::size_t bag) const { return U16(bags.Record(bag), 0); }
    std::size_t ModOf(std::size_t bag) const { return U16(bags.Record(bag), 2); }

    // Every run starts at 0, never goes back, and the terminal records end
    // at the terminal record of the table below: the shape FluidSynth
    // reads, and the one that lets the runs be cut out by index. (Each
    // table holds its terminal record: SplitTables sees to that.)
    bool IsWellFormed() const {
        if (BagOf(0) != 0 || GenOf(0) != 0 || ModOf(0) != 0) {
            return false;
        }
        for (std::size_t i = 1; i < headers.count(); ++i) {
            if (BagOf(i) < BagOf(i - 1)) {
                return false;
            }
        }
        for (std::size_t b = 1; b < bags.count(); ++b) {
            if (GenOf(b) < GenOf(b - 1) || ModOf(b) < ModOf(b - 1)) {
                return false;
            }
        }
        const std::size_t last_bag = bags.count() - 1;
        return BagOf(headers.count() - 1) == last_bag && GenOf(last_bag) == gens.count() - 1 &&
               ModOf(last_bag) == mods.count() - 1;
    }
};

struct LevelCopy {
    std::vector<std::uint8_t> headers, bags, mods, gens;
};

void AppendRecord(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> record) {
    to.insert(to.end(), record.begin(), record.end());
}

// The headers of `keep`, in their order, with their bags, generators and
// modulators, and the terminal records; each generator given to `remap`,
// which may change its amount.
template <typename Remap>
LevelCopy CopyLevel(const Level& level, const std::vector<bool>& keep, Remap remap) {
    LevelCopy copy;
    const auto bag_count = [&copy] { return copy.bags.size() / 4; };
    const auto append_header = [&](std::size_t header) {
        const std::size_t at = copy.headers.size();
        AppendRecord(copy.headers, level.headers.Record(header));
        PutU16(copy.headers, at + level.bag_field, bag_count());
    };
    const auto append_bag = [&](std::size_t bag) {
        const std::size_t at = copy.bags.size();
        AppendRecord(copy.bags, level.bags.Record(bag));
        PutU16(copy.bags, at, copy.gens.size() / 4);
        PutU16(copy.bags, at + 2, copy.mods.size() / level.mods.record_size);
    };
    for (std::size_t header = 0; header + 1 < level.headers.count(); ++header) {
        if (!keep[header]) {
            continue;
        }
        append_header(header);
        for (std::size_t bag = level.BagOf(header); bag < level.BagOf(header + 1); ++bag) {
            append_bag(bag);
            for (std::size_t gen = level.GenOf(bag); gen < level.GenOf(bag + 1); ++gen) {
                const std::size_t at = copy.gens.size();
                AppendRecord(copy.gens, level.gens.Record(gen));
                PutU16(copy.gens, at + 2, remap(U16(copy.gens, at), U16(copy.gens, at + 2)));
            }
            for (std::size_t mod = level.ModOf(bag); mod < level.ModOf(bag + 1); ++mod) {
                AppendRecord(copy.mods, level.mods.Record(mod));
            }
        }
    }
    append_header(level.headers.count() - 1);
    append_bag(level.bags.count() - 1);
    AppendRecord(copy.gens, level.gens.Record(level.gens.count() - 1));
    AppendRecord(copy.mods, level.mods.Record(level.mods.count() - 1));
    return copy;
}

void AppendTable(std::vector<std::uint8_t>& body, TableIndex index,
                 std::span<const std::uint8_t> records) {
    AppendId(body, kTables[index].first);
    AppendU32(body, records.size());
    body.insert(body.end(), records.begin(), records.end());
}

// Reads exactly `size` bytes at `offset`.
bool PreadFully(int fd, void* buffer, std::uint64_t size, std::uint64_t offset) {
    auto* to = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, to, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        to += got;
        size -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The views by name, for the loader's open callback, which FluidSynth gives
// nothing but the name.
struct ViewRegistry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<const FilteredSoundFont>, std::less<>> views;
};

ViewRegistry& Registry() {
    // Never destroyed: a view may be dropped by a static destructor.
    static auto* const registry = new ViewRegistry;
    return *registry;
}

// A file FluidSynth has opened: a view, or a plain file of its own.
struct OpenFile {
    std::shared_ptr<const FilteredSoundFont> view;
    int fd = -1;
    std::uint64_t size_bytes = 0;
    std::uint64_t position = 0;

    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

void* OpenCallback(const char* filename) {
    try {
        auto file = std::make_unique<OpenFile>();
        {
            ViewRegistry& registry = Registry();
            const std::lock_guard lock(registry.mutex);
            if (const auto found = registry.views.find(std::string_view(filename));
                found != registry.views.end()) {
                file->view = found->second.lock();
            }
        }
        if (file->view != nullptr) {
            file->size_bytes = file->view->size_bytes();
        } else {
            // Non-blocking and regular files only, as the first look did.
            file->fd = ::open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            struct stat info {};
            if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                return nullptr;
            }
            file->size_bytes = static_cast<std::uint64_t>(info.st_size);
        }
        return file.release();
    } catch (...) {
        return nullptr;  // no memory: FluidSynth reports a file it cannot open
    }
}

int ReadCallback(void* buffer, fluid_long_long_t count, void* handle) {
    auto* file = static_cast<OpenFile*>(handle);
    if (count < 0 || static_cast<std::uint64_t>(count) > file->size_bytes - file->position) {
        return FLUID_FAILED;
    }
    const auto size = static_cast<std::uint64_t>(count);
    const bool read = file->view != nullptr ? file->view->ReadAt(file->position, buffer, size)
                                            : PreadFully(file->fd, buffer, size, file->position);
    if (!read) {
        return FLUID_FAILED;
    }
    file->position += size;
    return FLUID_OK;
}

int SeekCallback(void* handle, fluid_long_long_t offset, int origin) {
    auto* file = static_cast<OpenFile*>(handle);
    fluid_long_long_t base = 0;
    if (origin == SEEK_CUR) {
        base = static_cast<fluid_long_long_t>(file->position);
    } else if (origin == SEEK_END) {
        base = static_cast<fluid_long_long_t>(file->size_bytes);
    } else if (origin != SEEK_SET) {
        return FLUID_FAILED;
    }
    // Both are far below the type's limits: the file's size is an off_t.
    const fluid_long_long_t target = base + offset;
    if (target < 0 || static_cast<std::uint64_t>(target) > file->size_bytes) {
        return FLUID_FAILED;
    }
    file->position = static_cast<std::uint64_t>(target);
    return FLUID_OK;
}

fluid_long_long_t TellCallback(void* handle) {
    return static_cast<fluid_long_long_t>(static_cast<OpenFile*>(handle)->position);
}

int CloseCallback(void* handle) {
    delete static_cast<OpenFile*>(handle);
    return FLUID_OK;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> FilterPresetData(std::span<const std::uint8_t> pdta_body,
                                                          const ProgramSet& programs) {
    const auto tables = SplitTables(pdta_body);
    if (!tables) {
        return std::nullopt;
    }
    const Level presets{(*tables)[kPhdr], 24, (*tables)[kPbag], (*tables)[kPmod], (*tables)[kPgen]};
    const Level instruments{(*tables)[kInst], 20, (*tables)[kIbag], (*tables)[kImod],
                            (*tables)[kIgen]};
    if (!presets.IsWellFormed() || !instruments.IsWellFormed()) {
        return std::nullopt;
    }

    const std::size_t preset_count = presets.headers.count() - 1;
    const std::size_t instrument_count = instruments.headers.count() - 1;
    std::vector<bool> keep_preset(preset_count);
    std::vector<bool> keep_instrument(instrument_count);
    bool drops_any = false;
    for (std::size_t preset = 0; preset < preset_count; ++preset) {
        const std::uint16_t program = U16(presets.headers.Record(preset), 20);
        keep_preset[preset] = program < programs.size() && programs.test(program);
        drops_any = drops_any || !keep_preset[preset];
        if (!keep_preset[preset]) {
            continue;
        }
        for (std::size_t bag = presets.BagOf(preset); bag < presets.BagOf(preset + 1); ++bag) {
            for (std::size_t gen = presets.GenOf(bag); gen < presets.GenOf(bag + 1); ++gen) {
                const auto record = presets.gens.Record(gen);
                if (U16(record, 0) != kInstrumentGenerator) {
                    continue;
                }
                const std::uint16_t instrument = U16(record, 2);
                if (instrument >= instrument_count) {
                    return std::nullopt;
                }
                keep_instrument[instrument] = true;
            }
        }
    }
    if (!drops_any) {
        return std::nullopt;
    }

    std::vector<std::size_t> new_index(instrument_count);
    std::size_t kept = 0;
    for (std::size_t instrument = 0; instrument < instrument_count; ++instrument) {
        new_index[instrument] = kept;
        kept += keep_instrument[instrument] ? 1 : 0;
    }
    const LevelCopy preset_copy =
        CopyLevel(presets, keep_preset, [&new_index](std::uint16_t oper, std::uint16_t amount) {
            // Checked above for every kept zone; the terminal generator is
            // copied as it is.
            return oper == kInstrumentGenerator && amount < new_index.size() ? new_index[amount]
                                                                             : amount;
        });
    const LevelCopy instrument_copy = CopyLevel(
        instruments, keep_instrument, [](std::uint16_t, std::uint16_t amount) { return amount; });

    std::vector<std::uint8_t> body;
    AppendTable(body, kPhdr, preset_copy.headers);
    AppendTable(body, kPbag, preset_copy.bags);
    AppendTable(body, kPmod, preset_copy.mods);
    AppendTable(body, kPgen, preset_copy.gens);
    AppendTable(body, kInst, instrument_copy.headers);
    AppendTable(body, kIbag, instrument_copy.bags);
    AppendTable(body, kImod, instrument_copy.mods);
    AppendTable(body, kIgen, instrument_copy.gens);
    AppendTable(body, kShdr, (*tables)[kShdr].bytes);
    return body;
}

std::shared_ptr<const FilteredSoundFont> FilteredSoundFont::Open(const fs::path& path,
                                                                 const ProgramSet& programs) {
    std::shared_ptr<FilteredSoundFont> view(new FilteredSoundFont);
    view->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (view->fd_ < 0 || ::fstat(view->fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    const auto file_size = static_cast<std::uint64_t>(info.st_size);

    // RIFF sfbk, its size the file's; then the lists INFO, sdta and pdta.
    std::array<std::uint8_t, 12> header{};
    if (file_size < header.size() || !PreadFully(view->fd_, header.data(), header.size(), 0) ||
        std::memcmp(header.data(), "RIFF", 4) != 0 ||
        std::memcmp(header.data() + 8, "sfbk", 4) != 0 ||
        std::uint64_t{U32(header, 4)} + 8 != file_size) {
        return nullptr;
    }
    std::uint64_t at = header.size();
    for (std::string_view form : {"INFO", "sdta", "pdta"}) {
        std::array<std::uint8_t, 12> list{};
        if (file_size - at < list.size() || !PreadFully(view->fd_, list.data(), list.size(), at) ||
            std::memcmp(list.data(), "LIST", 4) != 0 ||
            std::string_view(reinterpret_cast<const char*>(list.data() + 8), 4) != form) {
            return nullptr;
        }
        const std::uint64_t list_size = U32(list, 4);
        if (list_size < 4 || list_size > file_size - at - 8) {
            return nullptr;
        }
        if (form == "pdta") {
            const std::uint64_t body_size = list_size - 4;
            if (at + 8 + list_size != file_size || body_size > kMaxPresetDataBytes) {
                return nullptr;
            }
            std::vector<std::uint8_t> body(body_size);
            if (!PreadFully(view->fd_, body.data(), body.size(), at + list.size())) {
                return nullptr;
            }
            auto filtered = FilterPresetData(body, programs);
            if (!filtered) {
                return nullptr;
            }
            view->pdta_offset_ = at;
            AppendId(view->pdta_list_, "LIST");
            AppendU32(view->pdta_list_, filtered->size() + 4);
            AppendId(view->pdta_list_, "pdta");
            view->pdta_list_.insert(view->pdta_list_.end(), filtered->begin(), filtered->end());
        }
        at += 8 + list_size;
    }

    // The name opens the original file, whatever is at its path by then.
    view->name_ = "/proc/self/fd/" + std::to_string(view->fd_);
    ViewRegistry& registry = Registry();
    const std::lock_guard lock(registry.mutex);
    registry.views[view->name_] = view;
    return view;
}

FilteredSoundFont::~FilteredSoundFont() {
    if (!name_.empty()) {
        ViewRegistry& registry = Registry();
        const std::lock_guard lock(registry.mutex);
        registry.views.erase(name_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool FilteredSoundFont::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t size) const {
    if (offset > size_bytes() || size > size_bytes() - offset) {
        return false;
    }
    auto* to = static_cast<std::uint8_t*>(buffer);
    // The RIFF header with the view's size; the original up to its pdta
    // list; the rebuilt list.
    std::array<std::uint8_t, 12> header{'R', 'I', 'F', 'F', 0, 0, 0, 0, 's', 'f', 'b', 'k'};
    const std::uint64_t form_size = size_bytes() - 8;
    for (int i = 0; i < 4; ++i) {
        header[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(form_size >> (8 * i));
    }
    while (size > 0) {
        std::uint64_t part = 0;
        if (offset < header.size()) {
            part = std::min<std::uint64_t>(size, header.size() - offset);
            std::memcpy(to, header.data() + offset, part);
        } else if (offset < pdta_offset_) {
            part = std::min(size, pdta_offset_ - offset);
            if (!PreadFully(fd_, to, part, offset)) {
                return false;
            }
        } else {
            part = size;
            std::memcpy(to, pdta_list_.data() + (offset - pdta_offset_), part);
        }
        to += part;
        offset += part;
        size -= part;
    }
    return true;
}

bool AddViewLoader(const FluidSynthLibrary& fluid, fluid_settings_t* settings,
                   fluid_synth_t* synth) {
    fluid_sfloader_t* loader = fluid.new_fluid_defsfloader(settings);
    if (loader == nullptr) {
        return false;
    }
    if (fluid.fluid_sfloader_set_callbacks(loader, OpenCallback, ReadCallback, SeekCallback,
                                           TellCallback, CloseCallback) != FLUID_OK) {
        fluid.delete_fluid_sfloader(loader);
        return false;
    }
    // Tried before the loaders the synthesizer has of its own; it owns it.
    fluid.fluid_synth_add_sfloader(synth, loader);
    return true;
}

}  // namespace platform
