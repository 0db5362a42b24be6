// Finding the FAT volume in a disk image's layout.
#include "disk_image.h"

namespace platform::fat {

VolumeLocation LocateVolume(BlockDevice&, const std::string& image_name) {
    throw ImageError(ImageError::Reason::kUnsupportedFormat, image_name + ": not built yet");
}

std::unique_ptr<BlockDevice> OpenImageFile(const std::filesystem::path& path, ImageAccess) {
    throw ImageError(ImageError::Reason::kIo, path.string() + ": not built yet");
}

std::unique_ptr<DiskImage> DiskImage::Open(const std::filesystem::path& path, ImageAccess access) {
    return Open(OpenImageFile(path, access), path.string());
}

std::unique_ptr<DiskImage> DiskImage::Open(std::unique_ptr<BlockDevice> device,
                                           const std::string& image_name) {
    std::unique_ptr<DiskImage> image(new DiskImage());
    image->location_ = LocateVolume(*device, image_name);
    image->device_ = std::move(device);
    return image;
}

DiskImage::~DiskImage() = default;

}  // namespace platform::fat
