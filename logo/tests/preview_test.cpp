// SPDX-License-Identifier: GPL-3.0-or-later
// The preview's frames, made in this process on the offscreen platform
// through the command line, and read back as PNG files.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot_picture/codec.h"
#include "logo/logo.h"
#include "preview.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using boot_picture::IndexedPicture;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Fonts for the captions need a QGuiApplication; the test runs with
// QT_QPA_PLATFORM=offscreen.
QGuiApplication& GuiApplication() {
    // Qt keeps references to argc and argv for as long as the application object lives, so they
    // are static like the object itself. The first call builds the application and later calls
    // return the same one, since a process can hold only one at a time.
    static int argc = 1;
    static char name[] = "logo_preview_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication application(argc, argv);
    return application;
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the command line inside this process, with string streams in place of the terminal so that
// tests can compare the exact text. The application object is made first because the frames'
// captions are drawn with its fonts.
Outcome RunLogo(const std::vector<std::string>& args) {
    GuiApplication();
    std::ostringstream out, err;
    const int status = logo::RunCommandLine(args, out, err);
    return {status, out.str(), err.str()};
}

// The PNG files in `dir`, by name.
std::set<std::string> FilesIn(const fs::path& dir) {
    // Every entry is taken whatever its extension, so a test also sees files that are not frames.
    // A folder that does not exist gives the same empty set as an empty one.
    std::set<std::string> names;
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// The names a run of `count` frames must leave, numbered from zero: 20 frames end at
// frame-019.png.
std::set<std::string> FrameNames(int count) {
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%03d.png", i);
        names.insert(name);
    }
    return names;
}

// Reads one frame back. The conversion gives every frame the same pixel format, whatever format
// the PNG was loaded in, so that images and colours compare directly.
QImage Frame(const fs::path& dir, int step) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%03d.png", step);
    return QImage(QString::fromStdString((dir / name).string()))
        .convertToFormat(QImage::Format_RGB32);
}

// A 4:3 photo-like picture: smooth gradients, no flat areas.
void SaveGradient(const fs::path& path) {
    QImage picture(160, 120, QImage::Format_RGB32);
    // Both channels run the full range in whole numbers: x = 0 gives red 0, x = 80 gives 20400 /
    // 159 = 128, and x = 159 gives 255.
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 160; ++x) {
            picture.setPixel(x, y, qRgb(255 * x / 159, 255 * y / 119, 128));
        }
    }
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));
}

// A 320 by 400 picture in vertical stripes 16 pixels wide, every other one
// painted with an entry that cycles.
IndexedPicture Stripes(std::uint32_t first_animated_index) {
    IndexedPicture picture;
    picture.first_animated_index = first_animated_index;
    for (std::size_t i = 0; i < picture.palette.size(); ++i) {
        // The blue value wraps at 256: entry 200 is (200, 55, 120), as 1400 mod 256 is 120. No two
        // entries look alike even at six bits per channel: entries four or more apart differ in
        // red, closer ones in blue. Tests that count colours or look for changes rely on this.
        picture.palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                              static_cast<std::uint8_t>(i * 7)};
    }
    picture.indices.resize(320 * 400);
    for (std::size_t y = 0; y < 400; ++y) {
        for (std::size_t x = 0; x < 320; ++x) {
            // The 20 stripes use entries 0, 201, 2, 203 and so on up to 219. A first animated
            // index of 200 therefore moves the odd stripes only, while 236 lies above every entry
            // used: the palette cycles but no pixel changes.
            const std::size_t stripe = x / 16;
            picture.indices[y * 320 + x] =
                static_cast<std::uint8_t>(stripe % 2 == 0 ? stripe : 200 + stripe);
        }
    }
    return picture;
}

TEST(PreviewFramesTest, ABandOf40RowsCyclesIn20FramesThatDifferInTheBandAlone) {
    TempDir dir;
    SaveGradient(dir / "in.png");
    const fs::path bmp = dir / "BAND.BMP";
    // The picture under test is itself made by the command line, so this covers the way from a
    // photo to its animated frames.
    ASSERT_EQ(RunLogo({"--animated-band", "40", (dir / "in.png").string(), bmp.string()}).status,
              0);
    const Outcome outcome = RunLogo({"--preview-frames", (dir / "frames").string(), bmp.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(FilesIn(dir / "frames"), FrameNames(20));

    // The band's 40 of 400 rows are the screen's bottom 48 of 480.
    constexpr int kBandTop = 432;
    std::vector<QImage> frames;
    for (int step = 0; step < 20; ++step) {
        frames.push_back(Frame(dir / "frames", step));
        // An image that failed to load has no size, so this also stops the test on an unreadable
        // frame before its pixels are read.
        ASSERT_EQ(frames.back().size(), QSize(640, 480)) << step;
    }
    for (int step = 0; step < 20; ++step) {
        const QImage& now = frames[static_cast<std::size_t>(step)];
        // The remainder pairs frame 19 with frame 0, so the step that closes the cycle is held to
        // the same rules as the others.
        const QImage& next = frames[static_cast<std::size_t>((step + 1) % 20)];
        // Differences are counted and checked once per step, so a broken frame gives a few lines
        // of output and not one for each of its 307200 pixels.
        int changed_above = 0, changed_in_band = 0, moved_wrong = 0;
        for (int y = 0; y < 480; ++y) {
            for (int x = 0; x < 640; ++x) {
                const bool changed = now.pixel(x, y) != next.pixel(x, y);
                (y < kBandTop ? changed_above : changed_in_band) += changed ? 1 : 0;
                // Each entry takes the colour of the one above it, which lies
                // 16 pixels (32 on the screen) to the right.
                if (y >= kBandTop && x + 32 < 640 && next.pixel(x, y) != now.pixel(x + 32, y)) {
                    ++moved_wrong;
                }
            }
        }
        EXPECT_EQ(changed_above, 0) << "step " << step;
        // Every one of the band's 640 x 48 = 30720 pixels must change, which also means that
        // neighbouring entries of the cycle never share a shown colour.
        EXPECT_EQ(changed_in_band, 640 * (480 - kBandTop)) << "step " << step;
        EXPECT_EQ(moved_wrong, 0) << "step " << step;
    }
}

TEST(PreviewFramesTest, PixelsOfTheEntriesBelowTheFirstAnimatedOneNeverChange) {
    TempDir dir;
    WriteFile(dir / "STRIPES.BMP", boot_picture::EncodeBootPicture(Stripes(200)));
    ASSERT_EQ(
        RunLogo({"--preview-frames", (dir / "frames").string(), (dir / "STRIPES.BMP").string()})
            .status,
        0);
    // Entries 200 to 255 cycle, which makes 256 - 200 = 56 frames. The loop below opens files by
    // these names, so a wrong set ends the test here.
    ASSERT_EQ(FilesIn(dir / "frames"), FrameNames(56));
    const QImage first = Frame(dir / "frames", 0);
    std::set<QRgb> animated_colours;
    for (int step = 1; step < 56; ++step) {
        const QImage frame = Frame(dir / "frames", step);
        // The stripes are vertical and each row is alike, so every seventh row is enough.
        for (int y = 0; y < 480; y += 7) {
            for (int x = 0; x < 640; ++x) {
                // A stripe of 16 picture pixels is 32 wide on the screen. The even ones use
                // entries 0 to 18, all below 200, and must match frame 0 at every step.
                if ((x / 32) % 2 == 0) {
                    ASSERT_EQ(frame.pixel(x, y), first.pixel(x, y)) << x << "," << y;
                }
            }
        }
        // Column 32 is the left edge of stripe 1, which is painted with entry 201. Its colours in
        // frames 1 to 55 must all differ, and a repeat would make the set smaller than 55.
        animated_colours.insert(frame.pixel(32, 240));
    }
    EXPECT_EQ(animated_colours.size(), 55u) << "one stripe's colours over the cycle";
}

TEST(PreviewFramesTest, AStillPaletteGivesOneFrameAndStaleFramesGo) {
    TempDir dir;
    WriteFile(dir / "MOVING.BMP", boot_picture::EncodeBootPicture(Stripes(236)));
    WriteFile(dir / "STILL.BMP", boot_picture::EncodeBootPicture(Stripes(0)));
    WriteFile(dir / "frames" / "notes.txt", "kept");
    const std::string frames = (dir / "frames").string();
    // The longer run has to come first: it leaves frames 000 to 019, which with the notes make the
    // 21 files. The still picture then needs frame 000 alone, so the second run has to remove the
    // other 19 without touching a file that is not a frame.
    ASSERT_EQ(RunLogo({"--preview-frames", frames, (dir / "MOVING.BMP").string()}).status, 0);
    ASSERT_EQ(FilesIn(dir / "frames").size(), 21u);
    ASSERT_EQ(RunLogo({"--preview-frames", frames, (dir / "STILL.BMP").string()}).status, 0);
    std::set<std::string> expected = FrameNames(1);
    expected.insert("notes.txt");
    EXPECT_EQ(FilesIn(dir / "frames"), expected);
}

// The VGA takes 6 bits per channel: what the screen shows of a palette
// colour.
TEST(PreviewFramesTest, ColoursAreShownAtTheVgasSixBitsPerChannel) {
    struct Case {
        boot_picture::Rgb stored;
        QRgb shown;
    };
    // Each channel loses its low two bits and is stretched back to 0 to 255. For example 130
    // becomes 32 of 63, which is 129.5 and shown as 130; 127 becomes 31, shown as 125; 3 becomes 0
    // and 252 becomes 63, shown as 255.
    const std::vector<Case> cases = {
        {{255, 130, 3}, qRgb(255, 130, 0)},
        {{1, 64, 127}, qRgb(0, 65, 125)},
        {{252, 0, 0}, qRgb(255, 0, 0)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        IndexedPicture flat;
        flat.palette[9] = c.stored;
        // Every pixel uses the one entry under test, so a single pixel from the middle of the
        // frame speaks for the whole picture.
        flat.indices.assign(320 * 400, 9);
        WriteFile(dir / "FLAT.BMP", boot_picture::EncodeBootPicture(flat));
        ASSERT_EQ(
            RunLogo({"--preview-frames", (dir / "frames").string(), (dir / "FLAT.BMP").string()})
                .status,
            0);
        EXPECT_EQ(Frame(dir / "frames", 0).pixel(320, 240), c.shown)
            << int{c.stored.r} << "," << int{c.stored.g} << "," << int{c.stored.b};
    }
}

// What has no pixels to show: no frame at all, and one line that says why.
TEST(PreviewFramesTest, FilesWithNoPixelsToShowGiveNoFrameAndOneLine) {
    TempDir dir;
    const std::string proper = boot_picture::EncodeBootPicture(Stripes(236));
    // One row of 320 bytes is cut off the end. The whole file is 1078 bytes of headers and palette
    // plus 320 x 400 pixels, 129078 in all, which leaves the 128758 named in the message below.
    WriteFile(dir / "SHORT.BMP", proper.substr(0, proper.size() - 320));
    QProcess convert;
    // ImageMagick's convert has to be installed and on the path. Sixteen colours without
    // compression give a BMP of 4 bits per pixel.
    convert.start("convert",
                  {"-size", "320x400", "gradient:red-blue", "-colors", "16", "-compress", "None",
                   QString::fromStdString("BMP3:" + (dir / "SIXTEEN.BMP").string())});
    // The wait also fails when the program could not be started, so the exit code is looked at
    // only after a run that ended.
    ASSERT_TRUE(convert.waitForFinished(60000) && convert.exitCode() == 0);
    const std::string d = dir.path().string() + "/";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SIXTEEN.BMP", "not a proper boot picture: 4 bits per pixel, not 8 (256 colours)"},
        {"SHORT.BMP",
         "not a proper boot picture: truncated: 128758 bytes, where the header needs 129078"},
        {"MISSING.BMP", "cannot be read: No such file or directory"},
    };
    for (const auto& [name, why] : cases) {
        const Outcome outcome = RunLogo({"--preview-frames", d + "frames", d + name});
        EXPECT_EQ(outcome.status, 1) << name;
        EXPECT_EQ(outcome.err, "tessary-logo: no preview of '" + d + name + "': " + why + "\n");
        // The cases share one frames folder, so a frame written for any of them would show up
        // here. The check holds whether the folder was never made or is empty.
        EXPECT_EQ(FilesIn(dir / "frames"), std::set<std::string>()) << name;
    }
}

// A picture the verdict refuses but whose pixels decode is shown with the
// words over it; the rest of the screen is what the proper one shows.
TEST(PreviewFramesTest, AWrongPictureIsShownWithTheWordsOverItsTop) {
    TempDir dir;
    const std::string proper = boot_picture::EncodeBootPicture(Stripes(0));
    // The file header, the info header and 256 palette entries of four bytes take 14 + 40 + 1024 =
    // 1078 bytes, and the pixels follow.
    std::string top_down = proper.substr(0, 1078);
    // Bytes 22 to 25 hold the height, lowest byte first. A negative height says that the rows are
    // stored from the top down.
    top_down.replace(22, 4, "\x70\xfe\xff\xff", 4);  // -400
    // The rows are copied last to first to agree with the negative height, so both files describe
    // the same picture. The decrement inside the condition lets the unsigned counter reach row 0
    // and stop there.
    for (std::size_t row = 400; row-- > 0;) {
        top_down += proper.substr(1078 + row * 320, 320);
    }
    WriteFile(dir / "PROPER.BMP", proper);
    WriteFile(dir / "TOPDOWN.BMP", top_down);
    // Both runs must succeed, as a refused picture that can still be decoded counts as shown. Each
    // file gets a frames folder of its own so that the second run cannot replace the first one's
    // frames.
    for (const char* name : {"PROPER.BMP", "TOPDOWN.BMP"}) {
        ASSERT_EQ(
            RunLogo({"--preview-frames", (dir / name).string() + ".frames", (dir / name).string()})
                .status,
            0)
            << name;
    }
    const QImage plain = Frame(dir / "PROPER.BMP.frames", 0);
    const QImage captioned = Frame(dir / "TOPDOWN.BMP.frames", 0);
    int changed_top = 0, changed_rest = 0;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            (y < 160 ? changed_top : changed_rest) +=
                plain.pixel(x, y) != captioned.pixel(x, y) ? 1 : 0;
        }
    }
    // The exact number depends on the font, so this asks only for clearly visible words. They must
    // stay within the top third of the screen, 160 of 480 rows.
    EXPECT_GT(changed_top, 1000);
    EXPECT_EQ(changed_rest, 0);
}

TEST(PreviewPictureTest, TheWordsNameWhatIsWrong) {
    TempDir dir;
    const std::string proper = boot_picture::EncodeBootPicture(Stripes(236));
    // Three bytes a pixel: the same file, its rows three times as long.
    std::string true_colour = proper + std::string(2 * 320 * 400, '\0');
    // Byte 28 is the low byte of the bits per pixel. The added 256000 bytes bring the pixels to
    // the 384000 that this depth needs, so the file is not short and the depth is what gets
    // reported.
    true_colour[28] = 24;
    IndexedPicture wide;
    wide.width_px = 640;
    wide.height_px = 480;
    wide.indices.assign(640 * 480, 3);
    WriteFile(dir / "PROPER.BMP", proper);
    WriteFile(dir / "TRUE.BMP", true_colour);
    WriteFile(dir / "WIDE.BMP", boot_picture::EncodeBootPicture(wide));
    fs::create_directory(dir / "FOLDER.BMP");
    struct Case {
        const char* name;
        bool decoded;
        std::string caption;
    };
    // Decoding and caption are separate answers: the 640 by 480 picture has pixels to show and
    // words as well, and only the proper file has an empty caption.
    const std::vector<Case> cases = {
        {"PROPER.BMP", true, ""},
        {"TRUE.BMP", false, "24 bits per pixel: Windows 95 shows no picture"},
        {"WIDE.BMP", true, "640 by 480 pixels: Windows 95 shows no picture"},
        {"MISSING.BMP", false, "cannot be read: No such file or directory"},
        {"FOLDER.BMP", false, "a folder, not a file"},
    };
    for (const Case& c : cases) {
        const logo::PreviewPicture shown = logo::LoadPreviewPicture(dir / c.name);
        EXPECT_EQ(shown.picture.has_value(), c.decoded) << c.name;
        EXPECT_EQ(shown.caption, c.caption) << c.name;
    }
}

// Where nothing can be decoded only the words are shown, on black.
TEST(PreviewPictureTest, WordsAloneStandOnBlack) {
    // The screen is built directly here and not through RunLogo, so the application that supplies
    // the fonts has to be made first.
    GuiApplication();
    logo::PreviewScreen screen(logo::PreviewPicture{std::nullopt, "cannot be read", ""});
    const QImage frame = screen.Frame(0, QSize(640, 480));
    int lit = 0;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            // Only pixels brighter than mid grey count, which leaves out the faint edges of
            // smoothed letters.
            lit += qGray(frame.pixel(x, y)) > 128 ? 1 : 0;
        }
    }
    EXPECT_EQ(screen.StepsPerCycle(), 1);
    EXPECT_GT(lit, 50) << "the words in white";
    EXPECT_EQ(frame.pixel(5, 5), qRgb(0, 0, 0));
}

TEST(PreviewScreenTest, TheScreenIsTheLargestCentred4To3Area) {
    // A window of 800 by 480 is limited by its height: 480 x 4 / 3 = 640 wide, with 80 left over
    // on each side. One of 640 by 600 is limited by its width and gets 60 rows above and below. At
    // 1001 by 750 the single spare column stays on the right, and an empty window gives an empty
    // area.
    const std::vector<std::pair<QSize, QRect>> cases = {
        {{640, 480}, {0, 0, 640, 480}},  {{800, 480}, {80, 0, 640, 480}},
        {{640, 600}, {0, 60, 640, 480}}, {{1001, 750}, {0, 0, 1000, 750}},
        {{0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& [size, area] : cases) {
        EXPECT_EQ(logo::ScreenArea(size), area) << size.width() << "x" << size.height();
    }
}

// Nearest-neighbour at twice the frame's size: each of the picture's
// 320 by 400 pixels becomes a block 4 screen pixels wide and 2 or 3 tall
// (2.4 on average), no pixel blended with another.
TEST(PreviewScreenTest, PixelsAreStretchedNearestNeighbour) {
    IndexedPicture picture = Stripes(0);
    for (std::size_t i = 0; i < picture.indices.size(); ++i) {
        // A chequerboard makes every pixel differ from its neighbours beside, above and below it,
        // so each run of one colour measured below is exactly one picture pixel.
        picture.indices[i] = static_cast<std::uint8_t>((i % 320 + i / 320) % 2 == 0 ? 10 : 20);
    }
    logo::PreviewScreen screen(logo::PreviewPicture{picture, "", ""});
    const QImage frame = screen.Frame(0, QSize(1280, 960));
    // Runs of one colour down the first column and along the first row.
    const auto runs = [&frame](bool down) {
        // Pixel 0 opens the first run, so the loop starts at 1 and can always look one pixel back.
        std::vector<int> lengths{1};
        const int length = down ? frame.height() : frame.width();
        for (int i = 1; i < length; ++i) {
            const QRgb here = down ? frame.pixel(0, i) : frame.pixel(i, 0);
            const QRgb before = down ? frame.pixel(0, i - 1) : frame.pixel(i - 1, 0);
            if (here == before) {
                ++lengths.back();
            } else {
                lengths.push_back(1);
            }
        }
        return lengths;
    };
    const std::vector<int> across = runs(false);
    const std::vector<int> down = runs(true);
    EXPECT_EQ(across, std::vector<int>(320, 4));
    // 400 runs of 2 or 3 rows that fill 960 rows can only be 240 of two and 160 of three, so no
    // picture row is lost or doubled.
    ASSERT_EQ(down.size(), 400u);
    for (const int rows : down) {
        EXPECT_TRUE(rows == 2 || rows == 3) << rows;
    }
    // The runs cover one row and one column only; this looks at the whole frame, where any
    // blending would add a third colour.
    std::set<QRgb> colours;
    for (int y = 0; y < 960; ++y) {
        for (int x = 0; x < 1280; ++x) {
            colours.insert(frame.pixel(x, y));
        }
    }
    EXPECT_EQ(colours.size(), 2u);
}

}  // namespace
