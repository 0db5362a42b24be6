// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot_picture/codec.h"
#include "logo/logo.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Tests the conversion, --check and the messages of the command line, from the arguments to the
// bytes written. RunLogo runs a command line inside the test process and gives back its status and
// both texts, while one test starts the real program to see its true standard error. Inputs are
// made in a temporary folder, and outputs are read back as raw bytes, through Qt, through the boot
// picture library or by ImageMagick. The tests that use ImageMagick need its identify or convert
// to be installed.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The arguments go in without a program name, so the first is already an option or a file.
Outcome RunLogo(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = logo::RunCommandLine(args, out, err);
    return {status, out.str(), err.str()};
}

// Low byte first, as BMP stores its numbers: 0x36 0x04 is 0x0436 = 1078. The cast to unsigned char
// keeps a byte of 0x80 or more from spreading its sign into the upper bits, and at() throws past
// the end, so a short file fails the test.
std::uint32_t U16At(const std::string& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(offset))) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(offset + 1))) << 8;
}
std::uint32_t U32At(const std::string& bytes, std::size_t offset) {
    // The shift binds tighter than the `|`, so only the upper half moves. Bytes 36 F8 01 00 give
    // 0xF836 | 1 << 16 = 129078.
    return U16At(bytes, offset) | U16At(bytes, offset + 2) << 16;
}

// A 4:3 test picture: smooth gradients with a few flat blocks of colour.
QImage GradientPicture(int width_px, int height_px) {
    // Both sides must be over 1 pixel, since the gradients divide by the side less one; that makes
    // the last column and row reach exactly 255.
    QImage picture(width_px, height_px, QImage::Format_RGB32);
    for (int y = 0; y < height_px; ++y) {
        for (int x = 0; x < width_px; ++x) {
            int r = 255 * x / (width_px - 1), g = 255 * y / (height_px - 1), b = 128;
            // The block sits in one corner only, so that a picture flipped either way can be told
            // from the right one.
            if (x < width_px / 4 && y < height_px / 4) {
                r = 250, g = 20, b = 20;
            }
            picture.setPixel(x, y, qRgb(r, g, b));
        }
    }
    return picture;
}

// ASSERT_TRUE needs a function returning void, which is why this is not an expression giving a
// result. A failure ends this helper and marks the test as failed.
void SaveOrFail(const QImage& picture, const fs::path& path, const char* format) {
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), format)) << path;
}

// Output of an outside program, or "" when it could not run.
std::string Capture(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    // waitForFinished is also false when the program never started or took over a minute. A
    // program that succeeds and prints nothing gives "" too, so callers that expect "" must look
    // for the file it should have made.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        return "";
    }
    return process.readAllStandardOutput().toStdString();
}

TEST(LogoTest, RoundTripKeepsEveryHeaderFieldAndThePicture) {
    TempDir dir;
    const QImage source = GradientPicture(160, 120);
    SaveOrFail(source, dir / "in.png", "PNG");
    const Outcome outcome = RunLogo({(dir / "in.png").string(), (dir / "OUT.BMP").string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");

    const std::string bytes = ReadFile(dir / "OUT.BMP");
    // File header, info header, 256 palette entries of 4 bytes and the pixels: 129,078 bytes. Rows
    // need no padding, as 320 is a multiple of 4.
    ASSERT_EQ(bytes.size(), 14u + 40 + 1024 + 320 * 400);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    // (offset, expected) for each field of the two headers.
    const std::vector<std::pair<std::size_t, std::uint32_t>> fields32 = {
        {2, 129078}, {6, 0},       {10, 1078}, {14, 40},   {18, 320}, {22, 400},
        {30, 0},     {34, 128000}, {38, 2835}, {42, 2835}, {46, 256}, {50, 0}};
    // The pixels start at 14 + 40 + 1024 = 1078 and take 320 * 400 = 128000 bytes. The height is
    // positive, which means rows stored from the bottom up, and the last field is 0 because no
    // animated colours were asked for.
    for (const auto& [offset, expected] : fields32) {
        EXPECT_EQ(U32At(bytes, offset), expected) << "field at byte " << offset;
    }
    EXPECT_EQ(U16At(bytes, 26), 1u) << "planes";
    EXPECT_EQ(U16At(bytes, 28), 8u) << "bits per pixel";
    // Entry 0 is the darkest (the screen border takes its colour); the
    // reserved byte of every entry is 0.
    auto luma = [&](int i) {
        // The palette starts after the two headers, at 14 + 40 = 54, each entry stored as blue,
        // green, red and a reserved byte. The weights add up to 1000, so the comparison stays in
        // whole numbers.
        const std::size_t at = 54 + 4 * static_cast<std::size_t>(i);
        return 299 * static_cast<unsigned char>(bytes[at + 2]) +
               587 * static_cast<unsigned char>(bytes[at + 1]) +
               114 * static_cast<unsigned char>(bytes[at]);
    };
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(bytes[54 + 4 * i + 3], '\0') << "palette entry " << i;
        EXPECT_LE(luma(0), luma(i)) << "palette entry " << i;
    }

    // Read back by Qt: 320 by 400, indexed, close to the source stretched.
    const QImage back(QString::fromStdString((dir / "OUT.BMP").string()));
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.format(), QImage::Format_Indexed8);
    EXPECT_EQ(back.colorCount(), 256);
    // The aspect ratio is ignored on purpose: a 4:3 source fills the 4:3 screen, whose 320 by 400
    // pixels are not square.
    const QImage expected =
        source.scaled(320, 400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double sum_error = 0;
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 320; ++x) {
            const QRgb a = back.pixel(x, y), b = expected.pixel(x, y);
            sum_error += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                         std::abs(qBlue(a) - qBlue(b));
        }
    }
    // An average over 384,000 channel values, since reducing to 256 colours moves single pixels by
    // more than it moves the whole.
    EXPECT_LT(sum_error / (3.0 * 320 * 400), 4.0) << "mean error per channel";
    // The flat red block stays that red, top left; the rows are not upside down.
    EXPECT_EQ(back.pixel(20, 20), qRgb(250, 20, 20));
    // Stretched, the block covers the left 80 columns and the top 100 rows. The point at row 380
    // is where its red would turn up if the rows were upside down.
    EXPECT_NE(back.pixel(20, 380), qRgb(250, 20, 20));
}

// What tessary-logo writes, read back through the boot picture library,
// is the picture it reduced the input to: indices, palette and first
// animated entry.
TEST(LogoTest, TheOutputDecodesToThePictureThatWasEncoded) {
    TempDir dir;
    SaveOrFail(GradientPicture(160, 120), dir / "in.png", "PNG");
    const QString input = QString::fromStdString((dir / "in.png").string());
    logo::ConvertOptions still;
    logo::ConvertOptions banded;
    banded.animated_colors = 20;
    banded.animated_band_rows = 40;
    // Once with the default options and once with a band, so that the first animated entry is
    // compared for a still picture and for a cycling one.
    for (const logo::ConvertOptions& options : {still, banded}) {
        // Goes through the reduction step by step, then has ConvertToBootPicture do the same from
        // the file. The comparison holds only while the reduction gives the same result each time
        // for the same input and options.
        const boot_picture::IndexedPicture reduced = logo::ReduceColors(
            logo::ResampleToBootShape(logo::LoadPicture(input), options.fit_mode), options);
        const auto decoded =
            boot_picture::DecodeBootPicture(logo::ConvertToBootPicture(input, options));
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->indices == reduced.indices);
        EXPECT_TRUE(decoded->palette == reduced.palette);
        EXPECT_EQ(decoded->first_animated_index, reduced.first_animated_index);
    }
}

TEST(LogoTest, ImageMagickReadsTheOutputAsAnUncompressed256ColourBmp) {
    TempDir dir;
    SaveOrFail(GradientPicture(64, 48), dir / "in.png", "PNG");
    ASSERT_EQ(RunLogo({(dir / "in.png").string(), (dir / "OUT.BMP").string()}).status, 0);
    // The format asks for the file type, width, height, depth, class with colour space, number of
    // colours and compression, parted by spaces.
    const std::string described =
        Capture("identify", {"-format", "%m %w %h %z %r %[colors] %C",
                             QString::fromStdString((dir / "OUT.BMP").string())});
    ASSERT_NE(described, "") << "ImageMagick's identify did not run";
    EXPECT_EQ(described.substr(0, described.find(' ')), "BMP3");
    // PseudoClass is ImageMagick's word for a picture with a palette. The number of colours, which
    // follows, is left open, as it depends on the picture.
    EXPECT_NE(described.find(" 320 400 8 PseudoClass sRGB "), std::string::npos) << described;
    EXPECT_NE(described.find(" None"), std::string::npos) << described;
}

// Rows of black bars on top and columns of the source's green left edge,
// for a 2:1 picture whose left eighth is green.
TEST(LogoTest, FitFillAndStretchShapeAWidePictureAsTheScreenShowsIt) {
    TempDir dir;
    QImage wide(400, 200, QImage::Format_RGB32);
    wide.fill(qRgb(255, 255, 255));
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 50; ++x) {
            wide.setPixel(x, y, qRgb(0, 200, 0));
        }
    }
    SaveOrFail(wide, dir / "wide.png", "PNG");
    // The counts expected for each mode: black rows are counted down column 160 and green columns
    // along row 200, lines through the middle that meet the picture in all three modes.
    struct Case {
        const char* mode;
        int black_rows_on_top;
        int green_columns;
    };
    // Fit: 4:3 / 2:1 of 400 rows is 267 rows of picture, 66 black above.
    // Fill: the crop keeps the middle 4:3, which leaves the green out.
    for (const Case& c : {Case{"--fit", 66, 40}, Case{"--fill", 0, 0}, Case{"--stretch", 0, 40}}) {
        // Skipping the two dashes names the files fit.BMP, fill.BMP and stretch.BMP. For --fill,
        // 4:3 of 200 rows is about 267 columns, so some 66 go at each side, more than the 50 green
        // ones; otherwise the green eighth becomes 320 / 8 = 40 columns.
        const fs::path out = dir / (std::string(c.mode + 2) + ".BMP");
        ASSERT_EQ(RunLogo({c.mode, (dir / "wide.png").string(), out.string()}).status, 0) << c.mode;
        const QImage back(QString::fromStdString(out.string()));
        int black_rows = 0;
        // The bound comes first, so that a wholly black picture ends the count at 400 without
        // reading a pixel outside it.
        while (black_rows < 400 && back.pixel(160, black_rows) == qRgb(0, 0, 0)) {
            ++black_rows;
        }
        int green_columns = 0;
        // Limits rather than the exact green, as resampling and the reduction may shift it a
        // little. White fails on its red.
        while (green_columns < 320 && qGreen(back.pixel(green_columns, 200)) > 150 &&
               qRed(back.pixel(green_columns, 200)) < 100) {
            ++green_columns;
        }
        EXPECT_EQ(black_rows, c.black_rows_on_top) << c.mode;
        EXPECT_EQ(green_columns, c.green_columns) << c.mode;
    }
}

TEST(LogoTest, AnimatedColoursAreKeptFreeAndNamedInTheHeader) {
    TempDir dir;
    SaveOrFail(GradientPicture(160, 120), dir / "in.png", "PNG");
    const fs::path out = dir / "OUT.BMP";
    ASSERT_EQ(RunLogo({"--animated-colors", "20", (dir / "in.png").string(), out.string()}).status,
              0);
    const std::string bytes = ReadFile(out);
    // The last 20 of 256 entries are set aside: 256 - 20 = 236.
    EXPECT_EQ(U32At(bytes, 50), 236u) << "first entry Windows 95 cycles";
    std::set<std::uint32_t> band_colours;
    // A set drops repeats, so 20 members mean that no two of the cycling entries are alike; equal
    // neighbours would make a step of the cycle invisible there.
    for (int i = 236; i < 256; ++i) {
        band_colours.insert(U32At(bytes, 54 + 4 * static_cast<std::size_t>(i)));
    }
    EXPECT_EQ(band_colours.size(), 20u) << "distinct colours to cycle";
    // Without a band, no pixel may use a cycling entry, or part of the picture itself would change
    // colour at boot.
    for (std::size_t i = 1078; i < bytes.size(); ++i) {
        ASSERT_LT(static_cast<unsigned char>(bytes[i]), 236) << "pixel byte " << i;
    }
}

// The band: its rows all alike, each going through the cycling entries from
// the first to 255 from left to right, over equal stretches; the rows above
// it use none of them.
TEST(LogoTest, AnAnimatedBandPaintsTheBottomRowsWithTheCyclingEntriesInOrder) {
    TempDir dir;
    SaveOrFail(GradientPicture(160, 120), dir / "in.png", "PNG");
    struct Case {
        std::vector<std::string> options;
        std::uint32_t first_animated_index;
        int band_rows;
    };
    // Values are given both after a space and after "=", and the two options in either order. A
    // band without a number of colours gets 20, hence 256 - 20 = 236. One row and all 400 are the
    // ends of the range.
    const std::vector<Case> cases = {
        {{"--animated-band", "40"}, 236, 40},
        {{"--animated-band=10", "--animated-colors", "50"}, 206, 10},
        {{"--animated-colors=3", "--animated-band", "1"}, 253, 1},
        {{"--animated-band", "400"}, 236, 400},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back((dir / "in.png").string());
        args.push_back((dir / "OUT.BMP").string());
        ASSERT_EQ(RunLogo(args).status, 0) << args[0];
        const auto picture = boot_picture::DecodeBootPicture(ReadFile(dir / "OUT.BMP"));
        ASSERT_TRUE(picture) << args[0];
        EXPECT_EQ(picture->first_animated_index, c.first_animated_index) << args[0];
        const int band_top = 400 - c.band_rows;
        // The decoded indices run from the top row down, 320 to a row, whatever the order in the
        // file, so the band is found at the end.
        const auto row = [&picture](int y) {
            const auto start = picture->indices.begin() + 320 * y;
            return std::vector<std::uint8_t>(start, start + 320);
        };
        // With a band of 400 rows, band_top is 0 and there is no row above to look at.
        for (int y = 0; y < band_top; ++y) {
            const std::vector<std::uint8_t> indices = row(y);
            ASSERT_LT(*std::max_element(indices.begin(), indices.end()), c.first_animated_index)
                << args[0] << ", row " << y;
        }
        const std::vector<std::uint8_t> band = row(band_top);
        // The first row of the band stands for all of them, so the checks below need to look at
        // one row only. A band of one row skips this loop.
        for (int y = band_top + 1; y < 400; ++y) {
            ASSERT_EQ(row(y), band) << args[0] << ", row " << y;
        }
        EXPECT_TRUE(std::is_sorted(band.begin(), band.end())) << args[0];
        std::map<int, int> stretch;
        // Counts the columns each entry takes; the map keeps the entries in order, so its first
        // key is the lowest.
        for (const std::uint8_t index : band) {
            ++stretch[index];
        }
        const int entries = 256 - static_cast<int>(c.first_animated_index);
        // An index cannot pass 255, so this number of different entries, with the lowest being the
        // first animated one, means that none is left out. Sorted as well, they run from left to
        // right in order.
        ASSERT_EQ(static_cast<int>(stretch.size()), entries) << args[0];
        EXPECT_EQ(stretch.begin()->first, static_cast<int>(c.first_animated_index)) << args[0];
        for (const auto& [index, columns] : stretch) {
            // The width does not always divide evenly: 20 entries get 16 columns each, but 50 get
            // 6 or 7 and 3 get 106 or 107.
            EXPECT_LE(std::abs(columns - 320 / entries), 1) << args[0] << ", entry " << index;
        }
    }
}

// The checksum PNG keeps for each chunk, worked out bit by bit, which is fast enough for the few
// bytes of a header.
std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // 0 - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is applied only when a one is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A real PNG whose header claims 30000 by 30000 pixels (its checksum made
// right): reading the size costs nothing, decoding would take 3.6 GB.
std::string HugePngHeader() {
    // Qt writes a valid small file first, so that only the claimed size is untrue.
    QImage small(8, 8, QImage::Format_RGB32);
    small.fill(qRgb(10, 20, 30));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "PNG");
    std::string bytes = png.toStdString();
    // The IHDR chunk: length at 8, type at 12, width and height at 16 and
    // 20, its CRC over type and data at 29.
    const char size[] = {0, 0, 0x75, 0x30};
    // PNG stores numbers high byte first: 00 00 75 30 is 0x7530 = 30000.
    bytes.replace(16, 4, size, 4);
    bytes.replace(20, 4, size, 4);
    // Taken after the size is changed, over 4 bytes of type and 13 of data, which are bytes 12 to
    // 28. With the old checksum, a reader could refuse the file as damaged before its size
    // mattered.
    const std::uint32_t crc = Crc32(bytes.substr(12, 17));
    for (int i = 0; i < 4; ++i) {
        // Shifts of 24, 16, 8 and 0 put the high byte first.
        bytes[29 + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (24 - 8 * i));
    }
    return bytes;
}

TEST(LogoTest, BadInputsAndOutputsGiveOneLineAndLeaveNoOutput) {
    TempDir dir;
    // A noisy picture, so that its compressed data is long enough to cut.
    QImage noise(200, 150, QImage::Format_RGB32);
    std::uint32_t seed = 1;
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 200; ++x) {
            // A fixed seed and unsigned arithmetic, which wraps around by rule, give the same
            // noise on every run. The shift below drops the lowest bits, which vary least in such
            // a generator.
            seed = seed * 1664525u + 1013904223u;
            noise.setPixel(x, y, seed >> 8);
        }
    }
    SaveOrFail(noise, dir / "whole.png", "PNG");
    const std::string whole = ReadFile(dir / "whole.png");
    // Half the file keeps the header whole, so the picture is recognised and fails only while its
    // pixels are read.
    WriteFile(dir / "truncated.png", whole.substr(0, whole.size() / 2));
    WriteFile(dir / "empty.png", "");
    WriteFile(dir / "notes.txt", "not a picture\n");
    WriteFile(dir / "huge.png", HugePngHeader());
    fs::create_directories(dir / "folder.png");
    WriteFile(dir / "plain_file", "a file, so no folder can be under it");
    const std::string kOld = "the old picture";

    struct Case {
        std::string input;
        std::string output;
        std::string message;
    };
    const std::string d = dir.path().string() + "/";
    // Each message is the start of what is expected. Those that end in a colon and a space leave
    // the reason open, since its words come from Qt or the system.
    const std::vector<Case> cases = {
        {"missing.png", "OUT.BMP", "cannot read '" + d + "missing.png': no such file"},
        {"empty.png", "OUT.BMP", "cannot read '" + d + "empty.png': the file is empty"},
        {"folder.png", "OUT.BMP",
         "cannot read '" + d + "folder.png': it is a folder, not a picture"},
        {"notes.txt", "OUT.BMP",
         "cannot read '" + d +
             "notes.txt': not a picture in a format this program reads (PNG, JPEG, GIF, BMP, "
             "WebP and the others Qt reads)"},
        {"truncated.png", "OUT.BMP", "cannot read '" + d + "truncated.png': "},
        {"huge.png", "OUT.BMP",
         "cannot read '" + d +
             "huge.png': it is 30000 by 30000 pixels, more than the 100 megapixels this "
             "program reads"},
        {"whole.png", "plain_file/OUT.BMP", "cannot write '" + d + "plain_file/OUT.BMP': "},
        {"whole.png", "folder.png", "cannot write '" + d + "folder.png': it is a folder"},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so that a change by one cannot hide in the next. With the
        // seven names made above, it is the eighth entry that the count at the end expects.
        WriteFile(dir / "OUT.BMP", kOld);
        const Outcome outcome = RunLogo({d + c.input, d + c.output});
        EXPECT_EQ(outcome.status, 1) << c.input;
        EXPECT_EQ(outcome.out, "") << c.input;
        const std::string expected_start = "tessary-logo: " + c.message;
        EXPECT_EQ(outcome.err.substr(0, expected_start.size()), expected_start) << c.input;
        // One line break in all: a message with a second line, or with none, fails here even when
        // its start is right.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(ReadFile(dir / "OUT.BMP"), kOld) << c.input;
        // Nothing half-written was left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 8)
            << c.input;
    }
}

// What reaches the real standard error, where libraries under Qt's readers
// print too: the program's one line and nothing else.
TEST(LogoTest, TheProgramPrintsOneLineForADamagedPicture) {
    TempDir dir;
    QImage noise(200, 150, QImage::Format_RGB32);
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 200; ++x) {
            noise.setPixel(x, y, qRgb(x * 7 % 256, y * 13 % 256, (x * y) % 256));
        }
    }
    SaveOrFail(noise, dir / "whole.png", "PNG");
    const std::string whole = ReadFile(dir / "whole.png");
    // Cut in the same way as above, but read by a separate process, whose standard error also
    // holds what libraries write straight to it.
    WriteFile(dir / "cut.png", whole.substr(0, whole.size() / 2));
    QProcess program;
    program.start(TESSARY_LOGO_PROGRAM, {QString::fromStdString((dir / "cut.png").string()),
                                         QString::fromStdString((dir / "OUT.BMP").string())});
    // False when the program did not start or runs for over a minute; the exit code means
    // something only after it has ended.
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_EQ(program.readAllStandardOutput().toStdString(), "");
    EXPECT_EQ(program.readAllStandardError().toStdString(), "tessary-logo: cannot read '" +
                                                                (dir / "cut.png").string() +
                                                                "': Unable to read image data\n");
    // There was no output before this run, so the failed conversion must not have made one.
    EXPECT_FALSE(fs::exists(dir / "OUT.BMP"));
}

TEST(LogoTest, EveryFormatQtReadsHereBecomesABootPicture) {
    TempDir dir;
    const QImage source = GradientPicture(96, 72);
    SaveOrFail(source, dir / "in.png", "PNG");
    SaveOrFail(source, dir / "in.jpg", "JPEG");
    SaveOrFail(source, dir / "in.bmp", "BMP");
    SaveOrFail(source, dir / "in.webp", "WEBP");
    // Qt writes no GIF; ImageMagick does.
    ASSERT_EQ(Capture("convert", {QString::fromStdString((dir / "in.png").string()),
                                  QString::fromStdString((dir / "in.gif").string())}),
              "");
    // Capture gives "" for a failed run as well, so only the file itself shows that convert did
    // its work.
    ASSERT_TRUE(fs::exists(dir / "in.gif"));
    for (const char* name : {"in.png", "in.jpg", "in.bmp", "in.webp", "in.gif"}) {
        // The whole name is kept, as in in.jpg.BMP, so that each format gets its own output and
        // none passes on the strength of another's.
        const fs::path out = dir / (std::string(name) + ".BMP");
        const Outcome outcome = RunLogo({(dir / name).string(), out.string()});
        EXPECT_EQ(outcome.status, 0) << name << ": " << outcome.err;
        // The result is judged by its shape alone; the colours are not compared, as JPEG and GIF
        // do not keep them exactly.
        EXPECT_EQ(RunLogo({"--check", out.string()}).status, 0) << name;
    }
}

TEST(LogoTest, CheckGivesAVerdictPerFile) {
    TempDir dir;
    SaveOrFail(GradientPicture(64, 48), dir / "in.png", "PNG");
    const std::string d = dir.path().string() + "/";
    ASSERT_EQ(RunLogo({d + "in.png", d + "GOOD.BMP"}).status, 0);
    const std::string good = ReadFile(dir / "GOOD.BMP");
    std::string top_down = good;
    // The height is the 4 bytes at 22, low byte first: 70 FE FF FF is 0xFFFFFE70, which is -400 as
    // a signed number. Nothing else in the file changes.
    top_down.replace(22, 4, "\x70\xfe\xff\xff", 4);  // -400
    WriteFile(dir / "TOPDOWN.BMP", top_down);
    // One row of 320 bytes is missing, which leaves 129078 - 320 = 128758 bytes, the number in the
    // message expected below.
    WriteFile(dir / "SHORT.BMP", good.substr(0, good.size() - 320));
    // The other variants as ImageMagick writes them.
    const std::vector<std::pair<std::string, QStringList>> made = {
        {"WIDE.BMP",
         {"-size", "640x480", "gradient:red-blue", "-type", "Palette", "-compress", "None"}},
        {"TRUE.BMP", {"-size", "320x400", "gradient:red-blue", "-type", "TrueColor"}},
        {"SIXTEEN.BMP",
         {"-size", "320x400", "gradient:red-blue", "-colors", "16", "-compress", "None"}},
        {"RLE.BMP",
         {"-size", "320x400", "gradient:red-blue", "-type", "Palette", "-compress", "RLE"}},
    };
    for (const auto& [name, args] : made) {
        QStringList all = args;
        // The prefix before the name tells ImageMagick which kind of BMP to write, whatever the
        // extension would lead it to choose.
        all << QString::fromStdString("BMP3:" + d + name);
        ASSERT_EQ(Capture("convert", all), "") << name;
        ASSERT_TRUE(fs::exists(dir / name)) << name;
    }
    // The proper file comes first and the missing one last: the run must go on past each bad file
    // and give its lines in the order of the arguments.
    const Outcome outcome =
        RunLogo({"--check", d + "GOOD.BMP", d + "WIDE.BMP", d + "TRUE.BMP", d + "SIXTEEN.BMP",
                 d + "RLE.BMP", d + "TOPDOWN.BMP", d + "SHORT.BMP", d + "MISSING.BMP"});
    EXPECT_EQ(outcome.status, 1);
    // A file that cannot be read is a verdict like the others and goes to the standard output with
    // them.
    EXPECT_EQ(outcome.err, "");
    const std::string n = ": not a proper boot picture: ";
    EXPECT_EQ(outcome.out,
              d + "GOOD.BMP: a proper Windows 95 boot picture\n" +  //
                  d + "WIDE.BMP" + n + "640 by 480 pixels, not 320 by 400\n" + d + "TRUE.BMP" + n +
                  "24 bits per pixel, not 8 (256 colours)\n" + d + "SIXTEEN.BMP" + n +
                  "4 bits per pixel, not 8 (256 colours)\n" + d + "RLE.BMP" + n +
                  "compressed (RLE8), not uncompressed\n" + d + "TOPDOWN.BMP" + n +
                  "rows stored top-down (negative height), not bottom-up\n" +  //
                  d + "SHORT.BMP" + n + "truncated: 128758 bytes, where the header needs 129078\n" +
                  d + "MISSING.BMP" + n + "cannot be read: No such file or directory\n");
    // The same file alone gives 0, so the 1 above came from the other files.
    EXPECT_EQ(RunLogo({"--check", d + "GOOD.BMP"}).status, 0);
}

TEST(LogoTest, TheDemoPicturesPassTheCheck) {
    // The folder is set by the build, so the pictures checked are the ones it names and not copies
    // made here.
    const fs::path demo = TESSARY_DEMO_PROGRAM_DIR;
    std::vector<std::string> args = {"--check"};
    for (const char* name : {"SUNRISE.BMP", "NIGHT.BMP", "HILLS.BMP", "AURORA.BMP"}) {
        args.push_back((demo / name).string());
    }
    const Outcome outcome = RunLogo(args);
    // On a failure, the printed verdicts tell which picture is wrong and why.
    EXPECT_EQ(outcome.status, 0) << outcome.out;
}

TEST(LogoTest, ACommandLineThatMakesNoSenseGetsOneLine) {
    // The numbers tried lie just past the ends of their ranges, 255 for 254, 0 and 401 for 1 to
    // 400 and 70.5 for 70, or are no numbers at all. The other cases lack an argument, have one
    // too many or mix options that exclude each other.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "needs an INPUT and an OUTPUT.BMP"},
        {{"a.png", "b.bmp", "c.bmp"}, "takes one INPUT and one OUTPUT.BMP"},
        {{"--check"}, "--check needs at least one file"},
        {{"--sideways", "a.png", "b.bmp"}, "unknown option '--sideways'"},
        {{"--animated-colors", "255", "a.png", "b.bmp"},
         "--animated-colors takes a whole number from 0 to 254, not '255'"},
        {{"--animated-colors=x", "a.png", "b.bmp"},
         "--animated-colors takes a whole number from 0 to 254, not 'x'"},
        {{"a.png", "--animated-colors"}, "--animated-colors needs a number"},
        {{"--animated-band", "0", "a.png", "b.bmp"},
         "--animated-band takes a number of rows from 1 to 400, not '0'"},
        {{"--animated-band=401", "a.png", "b.bmp"},
         "--animated-band takes a number of rows from 1 to 400, not '401'"},
        {{"--animated-band", "40", "--animated-colors", "0", "a.png", "b.bmp"},
         "--animated-band needs --animated-colors of 1 or more"},
        {{"--preview"}, "--preview needs at least one file"},
        {{"--rate", "fast", "--preview", "a.bmp"},
         "--rate takes a number of steps per second from 0 to 70, not 'fast'"},
        {{"--rate=70.5", "--preview", "a.bmp"},
         "--rate takes a number of steps per second from 0 to 70, not '70.5'"},
        {{"--preview-frames"}, "--preview-frames needs a folder"},
        {{"--preview-frames", "frames"}, "--preview-frames takes a DIR and one FILE"},
        {{"--preview-frames", "frames", "a.bmp", "b.bmp"},
         "--preview-frames takes a DIR and one FILE"},
        {{"--check", "--preview", "a.bmp"},
         "--check, --preview and --preview-frames do not go together"},
        {{"--into", "c.img", "a.png", "b.bmp"}, "--into takes one INPUT"},
        {{"--into=", "a.png"}, "--into needs a disk image or folder"},
        {{"--into", "c.img", "--check", "a.bmp"}, "--into goes with a conversion only"},
    };
    for (const auto& [args, message] : cases) {
        // The files named need not exist: parsing fails before one is opened, and otherwise the
        // message would be about a file.
        const Outcome outcome = RunLogo(args);
        EXPECT_EQ(outcome.status, 1) << message;
        // Compared whole, so that the pointer to --help and the single line break at the end are
        // checked too.
        EXPECT_EQ(outcome.err, "tessary-logo: " + message + " (tessary-logo --help tells more)\n");
    }
}

}  // namespace
