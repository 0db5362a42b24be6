// SPDX-License-Identifier: GPL-3.0-or-later
// The NBD device: a qemu-nbd of our own and a libnbd handle connected to
// it. What it promises is in nbd_device.h.
#include "disk_image/nbd_device.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "disk_image/nbd_library.h"
#include "disk_image/qemu_nbd_process.h"
#include "disk_image/read_ahead_device.h"

namespace disk_image {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Reason = ImageError::Reason;

// Well under what qemu-nbd takes in one request (32 MiB).
constexpr std::uint64_t kMaxRequestBytes = 4 << 20;
constexpr auto kDisconnectWait = std::chrono::seconds(2);
// A qemu-nbd that cannot open the image says so and exits at once.
constexpr auto kErrorTextWait = std::chrono::seconds(5);
// Opening an image is a matter of its headers; one that keeps QEMU busy
// longer is not served.
constexpr std::chrono::milliseconds kStartWait = std::chrono::seconds(5);

[[noreturn]] void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

std::string ConvertHint(const std::string& image_name, const ImageFormat& format) {
    return "convert it to a raw image (qemu-img convert -f " + std::string(format.QemuDriver()) +
           " -O raw '" + image_name + "' '" + image_name + ".img') and use that file";
}

std::vector<std::string> HelperArguments(const ImageFamily& family, ImageAccess access) {
    std::vector<std::string> arguments = {"--image-opts"};
    if (access == ImageAccess::kReadOnly) {
        arguments.emplace_back("--read-only");
    }
    arguments.push_back(QemuLayerOptions(family, access));
    return arguments;
}

// What qemu-nbd said, on one line, without its name in front of each line.
std::string OneLine(const std::string& text) {
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string part = text.substr(start, end - start);
        if (part.rfind("qemu-nbd: ", 0) == 0) {
            part.erase(0, 10);
        }
        // QEMU's notes on the options it was given are no reason of a failure.
        if (part.rfind("warning: ", 0) == 0) {
            part.clear();
        }
        // The option string it was given says nothing to a user.
        if (part.rfind("Failed to blk_new_open '", 0) == 0 &&
            part.find("': ") != std::string::npos) {
            part.erase(0, part.find("': ") + 3);
        }
        if (!part.empty()) {
            line += (line.empty() ? "" : " ") + part;
        }
        start = end + 1;
    }
    return line;
}

class NbdBlockDevice final : public BlockDevice {
public:
    NbdBlockDevice(const NbdLibrary& nbd, std::string name, bool writable,
                   std::chrono::milliseconds exchange_timeout)
        : nbd_(nbd), name_(std::move(name)), writable_(writable), timeout_(exchange_timeout) {}

    ~NbdBlockDevice() override {
        if (handle_ != nullptr) {
            if (!broken_ && nbd_.nbd_aio_disconnect(handle_, 0) == 0) {
                const Clock::time_point deadline = Clock::now() + kDisconnectWait;
                while (nbd_.nbd_aio_is_closed(handle_) == 0 && nbd_.nbd_aio_is_dead(handle_) == 0 &&
                       Clock::now() < deadline && nbd_.nbd_poll(handle_, LeftMs(deadline)) >= 0) {
                }
            }
            nbd_.nbd_close(handle_);
        }
        if (helper_) {
            // Once disconnected it closes the image and exits by itself; one
            // that stopped answering gets no time of grace.
            helper_->Stop(broken_ ? std::chrono::milliseconds(0) : std::chrono::seconds(3));
        }
    }
    NbdBlockDevice(const NbdBlockDevice&) = delete;
    NbdBlockDevice& operator=(const NbdBlockDevice&) = delete;

    // Starts the helper with `arguments` and connects to it.
    void Connect(const fs::path& program, const std::vector<std::string>& arguments) {
        helper_ = std::make_unique<QemuNbdProcess>(program, arguments);
        handle_ = nbd_.nbd_create();
        if (handle_ == nullptr) {
            Fail(Reason::kIo, name_ + ": libnbd cannot make a handle: " + nbd_.nbd_get_error());
        }
        const int socket = helper_->TakeSocket();
        if (nbd_.nbd_aio_connect_socket(handle_, socket) != 0) {
            close(socket);
            Fail(Reason::kIo, name_ + ": libnbd cannot connect: " + nbd_.nbd_get_error());
        }
        const Clock::time_point deadline = Clock::now() + std::min(timeout_, kStartWait);
        while (nbd_.nbd_aio_is_ready(handle_) != 1) {
            if (nbd_.nbd_aio_is_dead(handle_) == 1 || nbd_.nbd_aio_is_closed(handle_) == 1 ||
                nbd_.nbd_poll(handle_, LeftMs(deadline)) < 0) {
                HelperFailed();
            }
            if (Clock::now() >= deadline) {
                broken_ = true;
                const std::string said = OneLine(helper_->ErrorText(std::chrono::milliseconds(0)));
                Fail(Reason::kIo, name_ + ": qemu-nbd did not answer within " +
                                      Seconds(std::min(timeout_, kStartWait)) +
                                      " when it was started" +
                                      (said.empty() ? std::string() : " (it said: " + said + ")"));
            }
        }
        const std::int64_t size = nbd_.nbd_get_size(handle_);
        if (size < 0) {
            Fail(Reason::kIo, name_ + ": qemu-nbd gives no size: " + nbd_.nbd_get_error());
        }
        size_bytes_ = static_cast<std::uint64_t>(size);
        if (writable_ && nbd_.nbd_is_read_only(handle_) != 0) {
            Fail(Reason::kAccessDenied, name_ + ": qemu-nbd serves it read-only");
        }
        if (writable_ && nbd_.nbd_can_flush(handle_) != 1) {
            // Without flushes the volume's write order would not hold.
            Fail(Reason::kIo, name_ + ": qemu-nbd offers no flush for it");
        }
        // QEMU serves most formats by the byte, VHDX by 512-byte blocks.
        const std::int64_t minimum = nbd_.nbd_get_block_size(handle_, LIBNBD_SIZE_MINIMUM);
        alignment_ = minimum > 1 && minimum <= (1 << 16) ? static_cast<std::uint64_t>(minimum) : 1;
        const std::int64_t maximum = nbd_.nbd_get_block_size(handle_, LIBNBD_SIZE_MAXIMUM);
        request_bytes_ = maximum > 0 ? std::min<std::uint64_t>(kMaxRequestBytes,
                                                               static_cast<std::uint64_t>(maximum))
                                     : kMaxRequestBytes;
        request_bytes_ = std::max(request_bytes_ - request_bytes_ % alignment_, alignment_);
    }

    std::uint64_t size_bytes() const override { return size_bytes_; }
    bool writable() const override { return writable_; }

    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override {
        if (offset_bytes > size_bytes_ || out.size() > size_bytes_ - offset_bytes) {
            Fail(Reason::kCorrupt, name_ + ": a read reaches past the end of the disk");
        }
        const std::lock_guard lock(mutex_);
        ForEachPiece(
            offset_bytes, out.size(),
            [&](std::size_t done, std::uint64_t at, std::size_t count) {
                Exchange(
                    nbd_.nbd_aio_pread(handle_, out.data() + done, count, at, kNoCompletion, 0),
                    "a read");
            },
            [&](std::size_t done, std::uint64_t block_at, std::size_t within, std::size_t count) {
                // A part of one block: the block is read whole.
                ReadBlock(block_at);
                std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(within), count,
                            out.begin() + static_cast<std::ptrdiff_t>(done));
            });
    }

    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        if (!writable_) {
            Fail(Reason::kAccessDenied, name_ + " is open read-only");
        }
        if (offset_bytes > size_bytes_ || data.size() > size_bytes_ - offset_bytes) {
            Fail(Reason::kCorrupt, name_ + ": a write reaches past the end of the disk");
        }
        const std::lock_guard lock(mutex_);
        ForEachPiece(
            offset_bytes, data.size(),
            [&](std::size_t done, std::uint64_t at, std::size_t count) {
                Exchange(
                    nbd_.nbd_aio_pwrite(handle_, data.data() + done, count, at, kNoCompletion, 0),
                    "a write");
            },
            [&](std::size_t done, std::uint64_t block_at, std::size_t within, std::size_t count) {
                // A part of one block: the block is read, changed and
                // written back whole; the rest of it keeps its bytes, as
                // nothing else writes this disk meanwhile.
                ReadBlock(block_at);
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), count,
                            block_.begin() + static_cast<std::ptrdiff_t>(within));
                Exchange(nbd_.nbd_aio_pwrite(handle_, block_.data(), block_.size(), block_at,
                                             kNoCompletion, 0),
                         "a write");
            });
    }

    void Flush() override {
        if (!writable_) {
            return;
        }
        const std::lock_guard lock(mutex_);
        Exchange(nbd_.nbd_aio_flush(handle_, kNoCompletion, 0), "a flush");
    }

private:
    static constexpr nbd_completion_callback kNoCompletion{};

    static int LeftMs(Clock::time_point deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }

    std::string Seconds() const { return Seconds(timeout_); }
    static std::string Seconds(std::chrono::milliseconds wait) {
        return std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " s";
    }

    // As many whole blocks of `left` bytes as one request takes.
    // Splits `size` bytes from `offset_bytes` on into the pieces the disk
    // takes, in order: runs of whole blocks, given to `whole(done, at,
    // count)`, and parts of one block, given to `part(done, block_at,
    // within, count)`; `done` is the bytes of the range before the piece.
    template <typename Whole, typename Part>
    void ForEachPiece(std::uint64_t offset_bytes, std::size_t size, Whole whole, Part part) {
        for (std::size_t done = 0; done < size;) {
            const std::uint64_t at = offset_bytes + done;
            const std::size_t left = size - done;
            if (at % alignment_ == 0 && left >= alignment_) {
                const std::size_t count = WholeBlocks(left);
                whole(done, at, count);
                done += count;
            } else {
                const auto within = static_cast<std::size_t>(at % alignment_);
                const std::size_t count = std::min<std::size_t>(alignment_ - within, left);
                part(done, at - within, within, count);
                done += count;
            }
        }
    }

    std::size_t WholeBlocks(std::size_t left) const {
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(left - left % alignment_, request_bytes_));
    }

    void ReadBlock(std::uint64_t offset_bytes) {
        block_.resize(alignment_);
        Exchange(nbd_.nbd_aio_pread(handle_, block_.data(), block_.size(), offset_bytes,
                                    kNoCompletion, 0),
                 "a read");
    }

    // Waits for the command `cookie` to complete, at most the exchange
    // timeout.
    void Exchange(std::int64_t cookie, const char* what) {
        if (broken_) {
            Fail(Reason::kIo, name_ + ": qemu-nbd stopped answering earlier");
        }
        if (cookie < 0) {
            Fail(Reason::kIo, name_ + ": " + what + " could not be sent: " + nbd_.nbd_get_error());
        }
        const Clock::time_point deadline = Clock::now() + timeout_;
        for (;;) {
            const int done =
                nbd_.nbd_aio_command_completed(handle_, static_cast<std::uint64_t>(cookie));
            if (done == 1) {
                return;
            }
            if (done < 0) {
                Fail(Reason::kIo, name_ + ": " + what + " failed: " + nbd_.nbd_get_error());
            }
            if (Clock::now() >= deadline) {
                broken_ = true;
                Fail(Reason::kIo,
                     name_ + ": qemu-nbd did not answer " + what + " within " + Seconds());
            }
            if (nbd_.nbd_poll(handle_, LeftMs(deadline)) < 0) {
                broken_ = true;
                Fail(Reason::kIo, name_ + ": " + what + " failed: " + nbd_.nbd_get_error());
            }
        }
    }

    // The helper went before the connection was made: what it said decides
    // the kind of failure.
    [[noreturn]] void HelperFailed() {
        broken_ = true;
        const std::string said = OneLine(helper_->ErrorText(kErrorTextWait));
        if (said.find("Failed to get") != std::string::npos &&
            said.find("lock") != std::string::npos) {
            Fail(Reason::kInUse, name_ + " is in use by another program (qemu-nbd: " + said + ")");
        }
        if (said.find("Permission denied") != std::string::npos ||
            said.find("Read-only file system") != std::string::npos) {
            Fail(Reason::kAccessDenied,
                 name_ + " cannot be opened as asked (qemu-nbd: " + said + ")");
        }
        Fail(Reason::kIo, name_ + ": qemu-nbd could not serve it" +
                              (said.empty() ? std::string(" and said nothing") : ": " + said));
    }

    const NbdLibrary& nbd_;
    std::string name_;
    bool writable_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<QemuNbdProcess> helper_;
    nbd_handle* handle_ = nullptr;
    std::uint64_t size_bytes_ = 0;
    std::uint64_t alignment_ = 1;
    std::uint64_t request_bytes_ = kMaxRequestBytes;
    std::vector<std::byte> block_;  // one block, for the parts of blocks
    std::mutex mutex_;
    bool broken_ = false;
};

}  // namespace

std::unique_ptr<BlockDevice> OpenNbdDevice(const fs::path& image, const ImageFormat& format,
                                           ImageAccess access, const QemuNbdProgram& qemu_nbd,
                                           std::chrono::milliseconds exchange_timeout) {
    return OpenNbdDevice(ReadImageFamily(image, format), access, qemu_nbd, exchange_timeout);
}

std::unique_ptr<BlockDevice> OpenNbdDevice(const ImageFamily& family, ImageAccess access,
                                           const QemuNbdProgram& qemu_nbd,
                                           std::chrono::milliseconds exchange_timeout) {
    const ImageFormat& format = family.layers.front().format;
    const std::string name = family.layers.front().path.string();
    const std::optional<fs::path>& program = qemu_nbd.path;
    if (!program) {
        Fail(Reason::kUnsupportedFormat,
             name + " is " + format.description +
                 ", which is read and written through QEMU's qemu-nbd, and " + qemu_nbd.why_not +
                 ": install it (apt install qemu-utils), or " + ConvertHint(name, format));
    }
    const NbdLibrary* nbd = Nbd();
    if (nbd == nullptr) {
        Fail(Reason::kUnsupportedFormat,
             name + " is " + format.description + ", which is read and written through libnbd (" +
                 kNbdLibraryName +
                 "), and it is not installed: install it (apt install libnbd0), "
                 "or " +
                 ConvertHint(name, format));
    }
    auto device = std::make_unique<NbdBlockDevice>(*nbd, name, access == ImageAccess::kReadWrite,
                                                   exchange_timeout);
    device->Connect(*program, HelperArguments(family, access));
    // Each exchange is a round trip to the helper; the volume's many small
    // reads come from blocks kept here instead.
    return std::make_unique<ReadAheadBlockDevice>(std::move(device));
}

}  // namespace disk_image
