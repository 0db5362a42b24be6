// FAT12/16/32 volumes read and written in place.
#include "fat_volume.h"

namespace platform::fat {

class FatVolume::Impl {};

FatVolume::FatVolume(BlockDevice&) {
    throw ImageError(ImageError::Reason::kUnsupportedFormat, "not built yet");
}
FatVolume::~FatVolume() = default;

}  // namespace platform::fat
