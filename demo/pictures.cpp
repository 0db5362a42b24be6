// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <numbers>
#include <utility>

namespace demo {
namespace {

// The stored size of a boot picture. At one byte per pixel, 320 x 400 gives 128,000 bytes of image
// data, and 320 is already a multiple of 4, so rows need no padding.
constexpr int kWidthPx = 320;
constexpr int kHeightPx = 400;
// Palette indexes must fit in one byte of the 8-bit image, so this cannot grow past 256.
constexpr int kPaletteSize = 256;

// Windows 95 shows the boot picture stretched to 640x400, so scenes are drawn
// in those display units: one stored pixel covers two display columns.
constexpr double kDisplayPerPixelX = 2.0;
// Samples per stored pixel (across, down) for smooth edges.
constexpr int kSamplesX = 4;
// With four samples across, this makes 8 scene calls per stored pixel, about a million per
// picture, so the scene functions must stay cheap.
constexpr int kSamplesY = 2;

// Channels use the 0 to 255 scale but are neither rounded nor clamped while a scene blends them;
// ToByte does both at the very end.
struct Color {
    double r, g, b;
};

// Gives a at t = 0 and b at t = 1. t is not clamped here, so a value outside that range would
// overshoot the end colours.
Color Mix(Color a, Color b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double Clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// Eases from 0 at edge0 to 1 at edge1 with no slope at either end. The edges may be given in
// falling order to reverse it: SmoothStep(0.35, 0.1, v) is 1 up to 0.1, 0.5 at 0.225 and 0 from
// 0.35. They must differ, since their difference is the divisor.
double SmoothStep(double edge0, double edge1, double v) {
    const double t = Clamp01((v - edge0) / (edge1 - edge0));
    return t * t * (3.0 - 2.0 * t);
}

// Piecewise-linear colour ramp over `stops` (position, colour), positions ascending.
Color Ramp(std::initializer_list<std::pair<double, Color>> stops, double pos) {
    // Reads the first stop unconditionally, so the list must hold at least one.
    auto prev = *stops.begin();
    if (pos <= prev.first) {
        return prev.second;
    }
    for (const auto& stop : stops) {
        if (pos <= stop.first) {
            // pos is already known to be above prev.first, so with ascending stops the divisor is
            // positive. In the sunrise sky, y = 150 lies halfway between the stops at 110 and 190
            // and gives (163, 81, 125).
            return Mix(prev.second, stop.second, (pos - prev.first) / (stop.first - prev.first));
        }
        prev = stop;
    }
    // Past the last stop its colour simply continues.
    return prev.second;
}

// A fixed integer hash to [0, 1): scatters stars and flowers the same way on every run.
double Hash(int a, int b, int salt) {
    // Unsigned arithmetic wraps by definition, so negative cell numbers, which Stars asks for at
    // the picture's edge, hash just as repeatably. A different salt gives the same cell another
    // value, one for each property of a star or flower.
    std::uint32_t h = static_cast<std::uint32_t>(a) * 0x9E3779B1u ^
                      static_cast<std::uint32_t>(b) * 0x85EBCA77u ^
                      static_cast<std::uint32_t>(salt) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // Dividing by 2^32 keeps the result strictly below 1, which Hills relies on when it turns a
    // hash into an array index.
    return static_cast<double>(h) / 4294967296.0;
}

double Distance(double dx, double dy) {
    return std::sqrt(dx * dx + dy * dy);
}

// A gull seen from afar: two shallow arcs meeting at (cx, cy), `span` wide on each side.
bool OnBird(double x, double y, double cx, double cy, double span) {
    // 0 at the body and 1 at either wing tip; the absolute value makes the two wings mirror
    // images.
    const double u = std::abs(x - cx) / span;
    if (u > 1.0) {
        return false;
    }
    // y grows downwards, so subtracting lifts the wing. For a span of 10 it rises 4.5 units a
    // little past the middle and comes back to about 1.4 at the tip.
    const double wing_y = cy - 0.45 * span * std::sin(std::numbers::pi * 0.9 * u);
    // The stroke tapers from 1.6 units either side of the arc at the body to 0.64 at the tip.
    return std::abs(y - wing_y) < 1.6 * (1.0 - 0.6 * u);
}

// ---- Sunrise over the sea ------------------------------------------------

Color Sunrise(double x, double y) {
    // The sun's centre lies on this line, and the sky branch ends here, so only the upper half of
    // the disc is drawn.
    constexpr double kHorizon = 268.0;
    constexpr double kSunX = 320.0;
    constexpr double kSunRadius = 62.0;
    const double sun_distance = Distance(x - kSunX, y - kHorizon);

    // The sky is painted back to front: gradient, glow, clouds, sun, birds. Each step covers what
    // came before, so moving the disc above the cloud loop would let clouds cross the sun.
    if (y < kHorizon) {
        Color c = Ramp({{0, {30, 28, 92}},
                        {110, {104, 58, 140}},
                        {190, {222, 104, 110}},
                        {245, {250, 170, 105}},
                        {kHorizon, {255, 214, 140}}},
                       y);
        c = Mix(c, {255, 230, 160}, 0.55 * std::exp(-sun_distance / 90.0));
        // Thin cloud bands, lit pink from below.
        struct Band {
            double cx, cy, half_w, half_h;
        };
        for (const Band& band : {Band{180, 150, 150, 7}, Band{470, 180, 170, 6},
                                 Band{300, 205, 120, 5}, Band{560, 120, 90, 5}}) {
            const double ex = (x - band.cx) / band.half_w;
            const double ey = (y - band.cy) / band.half_h;
            // ex and ey scale the band to a unit circle, where the squared sum is 1 at the rim.
            // Opacity stays at 0.65 up to a sum of 0.5 and then fades to nothing.
            const double alpha = 0.65 * (1.0 - SmoothStep(0.5, 1.0, ex * ex + ey * ey));
            // 0 at the band's top edge and 1 at its bottom: for the band centred at 150 with half
            // height 7, y = 143 gives 0 and y = 157 gives 1.
            const double lit = Clamp01((y - band.cy + band.half_h) / (2.0 * band.half_h));
            c = Mix(c, Mix({150, 80, 130}, {255, 175, 150}, lit), alpha);
        }
        if (sun_distance < kSunRadius) {
            c = Mix({255, 250, 215}, {255, 205, 95}, sun_distance / kSunRadius);
        }
        for (const auto& [bx, by, span] :
             {std::array{150.0, 118.0, 10.0}, std::array{178.0, 134.0, 8.0},
              std::array{470.0, 92.0, 9.0}}) {
            if (OnBird(x, y, bx, by, span)) {
                c = {50, 32, 66};
            }
        }
        return c;
    }

    // 0 at the horizon and 1 at the bottom of the picture, used to scale everything that should
    // look larger when near.
    const double depth = (y - kHorizon) / (400.0 - kHorizon);
    Color c = Mix({70, 60, 120}, {12, 18, 58}, std::pow(depth, 0.7));
    // The sun's path on the water widens towards the viewer and breaks into
    // glints: rows of ripples, thicker and longer nearer the shore, each row
    // cut into dashes at its own offset.
    const double path_width = 24.0 + 90.0 * depth;
    const double path = std::exp(-std::pow((x - kSunX) / path_width, 2.0));
    // The whole part of wave numbers the ripple row and the fraction is the place within it. The
    // power below 1 stretches rows with distance from the horizon: the first is about 1.2 units
    // tall, the last full one about 12.
    const double wave = std::pow(y - kHorizon, 0.6) * 0.9;
    const int row = static_cast<int>(std::floor(wave));
    // The falling edges light only the middle of each row: full within 0.1 of its centre line and
    // dark beyond 0.35, which leaves gaps between the rows.
    const double across = SmoothStep(0.35, 0.1, std::abs(wave - row - 0.5));
    // The hash varies the dash length per row by a factor of 0.6 to 1.4. The next hash takes a
    // different second argument, so a row's offset does not follow from its length.
    const double dash_length = (8.0 + 30.0 * depth) * (0.6 + 0.8 * Hash(row, 1, 6));
    const double dashes =
        SmoothStep(0.1, 0.6, std::sin(x / dash_length * 6.28 + 6.28 * Hash(row, 0, 6)));
    c = Mix(c, {255, 205, 130}, path * across * dashes * 0.9);
    c = Mix(c, {120, 90, 140}, 0.25 * std::exp(-std::pow((x - kSunX) / (2.5 * path_width), 2.0)));
    // A warm haze over the join of sea and sky: 0.6 strong at the horizon, about 0.22 six units
    // below it.
    return Mix(c, {250, 170, 120}, 0.6 * std::exp(-(y - kHorizon) / 6.0));
}

// ---- Night sky with a crescent moon --------------------------------------

double FarRidge(double x) {
    // The ridge functions return the y of the skyline at x, and a point is on the land when its y
    // is greater. This one stays between 269 and 331.
    return 300.0 + 22.0 * std::sin(x * 0.009 + 0.7) + 9.0 * std::sin(x * 0.027 + 2.0);
}
// Stays between 311 and 359. The cabin and the pines take their footing from it, so they move with
// the ridge if its shape changes.
double NearRidge(double x) {
    return 335.0 + 18.0 * std::sin(x * 0.012 + 3.1) + 6.0 * std::sin(x * 0.04);
}

// Brightness of the star field at (x, y): at most one star per 14-unit cell.
double Stars(double x, double y) {
    constexpr double kCell = 14.0;
    const int cell_x = static_cast<int>(std::floor(x / kCell));
    const int cell_y = static_cast<int>(std::floor(y / kCell));
    double light = 0.0;
    // A star's light spills over its cell, so the neighbours are summed too. Centres keep at least
    // 2.1 units from their cell's edge, so a star outside this 3 x 3 block is over 16 units away,
    // where even a cross arm has faded to under 2 percent.
    for (int j = cell_y - 1; j <= cell_y + 1; ++j) {
        for (int i = cell_x - 1; i <= cell_x + 1; ++i) {
            // About 45 percent of the cells hold a star.
            if (Hash(i, j, 1) > 0.45) {
                continue;
            }
            const double sx = (i + 0.15 + 0.7 * Hash(i, j, 2)) * kCell;
            const double sy = (j + 0.15 + 0.7 * Hash(i, j, 3)) * kCell;
            const double size = Hash(i, j, 4);
            // Squaring the hash favours faint stars, and cubing the size below favours small ones:
            // a size of 0.5 gives a radius of only 0.975 in a range of 0.8 to 2.2.
            const double brightness = 0.35 + 0.65 * Hash(i, j, 5) * Hash(i, j, 5);
            const double radius = 0.8 + 1.4 * size * size * size;
            const double d = Distance(x - sx, y - sy);
            light += brightness * std::exp(-(d / radius) * (d / radius));
            if (size > 0.93) {  // the brightest few twinkle with a cross
                light +=
                    0.5 * brightness *
                    (std::exp(-std::abs(x - sx) / 1.2) * std::exp(-std::pow((y - sy) / 8.0, 2.0)) +
                     std::exp(-std::abs(y - sy) / 1.2) * std::exp(-std::pow((x - sx) / 8.0, 2.0)));
            }
        }
    }
    // Overlapping stars can add up to more than 1, so callers clamp the sum before using it as a
    // blend factor.
    return light;
}

// The foot is sunk 4 units below the ridge so that no gap shows on sloping ground. The trunk test
// has no lower limit; Night settles the near ground before it asks about pines.
bool InPine(double x, double y, double foot_x, double height) {
    const double foot_y = NearRidge(foot_x) + 4.0;
    const double apex_y = foot_y - height;
    if (std::abs(x - foot_x) < 2.0 && y > foot_y - 10.0) {
        return true;  // trunk
    }
    if (y < apex_y || y > foot_y - 6.0) {
        return false;
    }
    const double t = (y - apex_y) / height;
    // Restarts at 0 three times between apex and foot, so the outline widens and snaps back in
    // three tiers. For height 60 at t = 0.5, tier is 0.5 and the half width about 8.8.
    const double tier = std::fmod(t * 3.0, 1.0);
    const double half_width = 0.28 * height * (0.35 + 0.65 * t) * (0.55 + 0.45 * tier);
    return std::abs(x - foot_x) <= half_width;
}

// Works front to back, the reverse of Sunrise: the first shape that contains the point returns its
// colour. The order of the tests is therefore the order of depth, and the costly star field is
// reached only for open sky.
Color Night(double x, double y) {
    constexpr double kMoonX = 480.0, kMoonY = 105.0, kMoonRadius = 40.0;
    const Color land_far{18, 26, 52};
    const Color land_near{8, 12, 26};

    // The cabin on the near ridge, its window lit.
    const double cabin_x = 230.0;
    const double cabin_floor = NearRidge(cabin_x) + 6.0;
    // The window lies inside the cabin body, so it has to be tested first or the wall would hide
    // it.
    if (x > cabin_x - 16 && x < cabin_x - 4 && y > cabin_floor - 24 && y < cabin_floor - 12) {
        const bool frame =
            std::abs(x - (cabin_x - 10)) < 0.8 || std::abs(y - (cabin_floor - 18)) < 0.6;
        return frame ? Color{40, 30, 20} : Color{255, 205, 110};
    }
    const bool in_body = std::abs(x - cabin_x) < 25 && y > cabin_floor - 32 && y < cabin_floor + 6;
    // The roof is a triangle whose half width grows from 0 at the top to 32 at the eaves, 7 more
    // than the body's 25 on each side.
    const bool in_roof = y >= cabin_floor - 54 && y <= cabin_floor - 32 &&
                         std::abs(x - cabin_x) <= 32.0 * (y - (cabin_floor - 54)) / 22.0;
    const bool in_chimney =
        x > cabin_x + 12 && x < cabin_x + 19 && y > cabin_floor - 56 && y < cabin_floor - 40;
    if (in_body || in_roof || in_chimney) {
        return {14, 14, 30};
    }

    if (y > NearRidge(x)) {
        return land_near;
    }
    for (const auto& [px, height] :
         {std::pair{60.0, 60.0}, std::pair{88.0, 45.0}, std::pair{540.0, 70.0},
          std::pair{566.0, 50.0}, std::pair{602.0, 58.0}}) {
        if (InPine(x, y, px, height)) {
            return land_near;
        }
    }
    if (y > FarRidge(x)) {
        return land_far;
    }

    Color c = Ramp({{0, {4, 6, 24}}, {180, {14, 22, 62}}, {310, {38, 52, 108}}}, y);
    // A faint band of the galaxy across the sky.
    const double band = (y - 0.35 * x - 20.0) / 55.0;
    c = Mix(c, {60, 66, 110}, 0.35 * std::exp(-band * band));

    const double moon_distance = Distance(x - kMoonX, y - kMoonY);
    const double shadow_distance = Distance(x - (kMoonX + 17.0), y - (kMoonY - 10.0));
    // The crescent is the moon's disc minus a slightly smaller circle of radius 36, shifted 17
    // right and 10 up, which leaves the lit edge at the lower left.
    if (moon_distance < kMoonRadius && shadow_distance > 36.0) {
        return Mix({255, 250, 220}, {225, 215, 170}, moon_distance / kMoonRadius);
    }
    // Inside the dark part of the disc the max holds the halo at its full 0.5, so that part shows
    // as a faint glow against the sky.
    c = Mix(c, {90, 100, 140}, 0.5 * std::exp(-std::max(0.0, moon_distance - kMoonRadius) / 35.0));
    // Keeps stars from shining through the unlit part of the moon. The next line also thins them
    // out between y = 200 and y = 330, towards the horizon.
    if (moon_distance > kMoonRadius + 2.0) {
        const double light = Clamp01(Stars(x, y)) * SmoothStep(330.0, 200.0, y);
        c = Mix(c, {255, 250, 235}, light);
    }
    return c;
}

// ---- Green hills under clouds --------------------------------------------

double BackHill(double x) {
    // The three hill lines, like the ridges, return the y of a crest. Their ranges overlap, so
    // Hills must test the front hill first and the back one last.
    return 235.0 + 20.0 * std::sin(x * 0.0085 + 1.0) + 8.0 * std::sin(x * 0.023 + 0.3);
}
double MiddleHill(double x) {
    return 275.0 + 28.0 * std::sin(x * 0.0105 + 2.4) + 7.0 * std::sin(x * 0.031 + 1.1);
}
double FrontHill(double x) {
    return 330.0 + 22.0 * std::sin(x * 0.0072 + 4.2) + 6.0 * std::sin(x * 0.025);
}

// One circle of a cloud, in display units.
struct Puff {
    double cx, cy, r;
};

// Coverage and colour of a cumulus cloud: round puffs on a flat base.
void PaintCloud(Color& c, double x, double y, std::initializer_list<Puff> puffs, double base_y) {
    if (y > base_y) {
        return;
    }
    // Becomes the signed distance to the nearest puff's outline, negative inside, so overlapping
    // puffs merge into one shape without inner seams.
    double nearest = 1e9;
    double top = base_y;
    for (const Puff& p : puffs) {
        nearest = std::min(nearest, Distance(x - p.cx, y - p.cy) - p.r);
        top = std::min(top, p.cy - p.r);
    }
    // The outline fades over 3 units, 1.5 on each side, and the flat base over the last 3 units
    // above base_y.
    const double alpha = SmoothStep(1.5, -1.5, nearest) * SmoothStep(base_y, base_y - 3.0, y);
    // Shading runs from the highest puff's top to the base. The first cloud has its top at 40 and
    // base at 98, so y = 69 is halfway and gives about 0.35. At least one puff must reach above
    // base_y, or the divisor is zero.
    const double shade = std::pow(Clamp01((y - top) / (base_y - top)), 1.5);
    c = Mix(c, Mix({255, 255, 255}, {196, 206, 228}, shade), alpha);
}

Color Hills(double x, double y) {
    const double front = FrontHill(x);
    if (y > front) {
        Color c = Mix({96, 176, 60}, {40, 110, 30}, Clamp01((y - front) / 70.0));
        // Flowers scattered over the near slope.
        constexpr double kCellW = 12.0, kCellH = 10.0;
        const int i = static_cast<int>(std::floor(x / kCellW));
        const int j = static_cast<int>(std::floor(y / kCellH));
        if (Hash(i, j, 7) < 0.35) {
            // The centre keeps at least 2.4 units from the cell's sides and 2 from its top and
            // bottom, more than the 1.9 radius. A flower thus never leaves its cell, and unlike
            // Stars this needs no look at the neighbours.
            const double fx = (i + 0.2 + 0.6 * Hash(i, j, 8)) * kCellW;
            const double fy = (j + 0.2 + 0.6 * Hash(i, j, 9)) * kCellH;
            // Measures the slope at the flower's own centre, not at x, so a flower near the crest
            // is drawn whole or not at all.
            if (fy > FrontHill(fx) + 8.0 && Distance(x - fx, y - fy) < 1.9) {
                static constexpr std::array<Color, 4> kPetals{
                    {{255, 240, 90}, {250, 250, 250}, {240, 90, 110}, {200, 120, 240}}};
                // The hash is below 1, so the index is at most 3; 0.6, for example, gives 2.4 and
                // picks entry 2.
                return kPetals[static_cast<std::size_t>(Hash(i, j, 10) * kPetals.size())];
            }
        }
        return c;
    }

    // Round trees standing on the middle hill, drawn behind the front one.
    for (const double tree_x : {140.0, 178.0, 470.0}) {
        const double foot_y = MiddleHill(tree_x) + 2.0;
        // The crown reaches down to 12 units above the foot and the trunk up to 18, so testing the
        // trunk first shows it in front of the leaves.
        if (std::abs(x - tree_x) < 3.0 && y > foot_y - 18.0 && y < foot_y) {
            return {92, 62, 36};
        }
        const double cx = tree_x, cy = foot_y - 26.0, r = 14.0;
        if (Distance(x - cx, y - cy) < r) {
            // Runs from light at the upper left, the side of the sun at (95, 70), to dark at the
            // lower right; 2.8 r is roughly the crown's diagonal extent.
            const double shade = Clamp01(0.5 + ((x - cx) + (y - cy)) / (2.8 * r));
            return Mix({100, 170, 72}, {30, 90, 35}, shade);
        }
    }
    const double middle = MiddleHill(x);
    if (y > middle) {
        return Mix({110, 184, 76}, {60, 135, 45}, Clamp01((y - middle) / 60.0));
    }
    const double back = BackHill(x);
    if (y > back) {
        return Mix({150, 196, 140}, {104, 160, 98}, Clamp01((y - back) / 50.0));
    }

    Color c = Ramp({{0, {62, 118, 210}}, {160, {120, 175, 235}}, {260, {200, 225, 245}}}, y);
    const double sun_distance = Distance(x - 95.0, y - 70.0);
    c = Mix(c, {255, 250, 225}, 0.5 * std::exp(-sun_distance / 50.0));
    if (sun_distance < 28.0) {
        c = {255, 250, 222};
    }
    PaintCloud(c, x, y, {{200, 85, 22}, {228, 70, 30}, {262, 78, 26}, {290, 88, 18}, {180, 90, 14}},
               98.0);
    PaintCloud(c, x, y,
               {{430, 130, 18}, {455, 118, 26}, {485, 112, 30}, {515, 122, 22}, {540, 132, 14}},
               144.0);
    PaintCloud(c, x, y, {{560, 52, 14}, {580, 44, 18}, {602, 50, 14}}, 62.0);
    return c;
}

// ---- Northern lights over a mountain lake ---------------------------------

// Sharp peaks where the sine crosses zero, valleys between them.
double Peaks(double x) {
    // The absolute value puts a corner at each zero crossing, and the power of 2.4 narrows the
    // peaks and widens the valleys. The result stays between 169 and 267, above the lake shore at
    // 300.
    return 258.0 - 80.0 * std::pow(1.0 - std::abs(std::sin(x * 0.0085 + 0.9)), 2.4) -
           9.0 * std::sin(x * 0.031 + 1.3);
}

constexpr double kLakeShore = 300.0;

// Aurora also calls this for the reflection, so whatever is added here appears in the lake as
// well.
Color AuroraSky(double x, double y) {
    Color c = Ramp({{0, {4, 8, 26}}, {200, {12, 26, 58}}, {kLakeShore, {24, 42, 74}}}, y);
    c = Mix(c, {255, 252, 240}, Clamp01(Stars(x, y)) * SmoothStep(280.0, 150.0, y));
    // Curtains of light: brightest along a wavy lower edge below which they
    // fade out softly, rising in uneven rays, green low down and violet at
    // the top.
    const double edge = 150.0 + 34.0 * std::sin(x * 0.011) + 12.0 * std::sin(x * 0.029 + 1.0);
    // Height above the curtain's lower edge, negative below it. From 40 units below the edge the
    // glow is zero, which is why the test can skip the rest.
    const double up = edge - y;
    if (up > -40.0) {
        const double glow = std::exp(-std::max(0.0, up) / 52.0) * SmoothStep(-40.0, 0.0, up);
        // The slow inner sine shifts the phase of the fast one, which makes the rays unevenly
        // spaced, and the last factor varies their contrast. The result stays within 0 to 1.
        const double rays = 0.5 + 0.5 * std::sin(x * 0.21 + 4.0 * std::sin(x * 0.017)) *
                                      (0.6 + 0.4 * std::sin(x * 0.047 + 2.0));
        const Color light = Mix({70, 255, 150}, {150, 70, 210}, Clamp01(up / 110.0));
        c = Mix(c, light, 0.85 * glow * (0.25 + 0.75 * rays));
    }
    const double ridge = Peaks(x);
    if (y > ridge) {
        // Snow on the high tops, then slopes lit faintly green by the sky.
        const double below = y - ridge;
        const Color slope = Mix({34, 58, 62}, {10, 14, 28}, Clamp01(below / 45.0));
        // Snow covers 60 percent of a peak's height above y = 222: a ridge at 172 gets 30 units of
        // it. Where the ridge lies lower than that the limit is negative and no snow appears.
        c = below < (222.0 - ridge) * 0.6 ? Color{160, 180, 200} : slope;
    }
    return c;
}

Color Aurora(double x, double y) {
    if (y < kLakeShore) {
        return AuroraSky(x, y);
    }
    // The lake mirrors the mountains and the lights, darker, broken by
    // ripples.
    const double depth = y - kLakeShore;
    const double ripple = 2.0 * std::sin(depth * 0.8 + std::sin(x * 0.05) * 2.0);
    // Reads the sky 1.8 times as far above the shore as the point lies below it, so the 100 units
    // of lake reflect 180 units of scenery: y = 350 shows what is at 210. The ripple moves the
    // sample sideways by at most 2 units.
    const Color mirrored = AuroraSky(x + ripple, kLakeShore - depth * 1.8);
    return Mix(mirrored, {4, 8, 20}, 0.35 + 0.35 * Clamp01(depth / 100.0));
}

// ---- Rendering, palette and file -----------------------------------------

struct Rgb8 {
    std::uint8_t r, g, b;
    // Orders by red, then green, then blue; the palette sort uses this to break ties.
    auto operator<=>(const Rgb8&) const = default;
};

// Clamps before the cast, because blended or averaged values are doubles that need not fit a byte,
// and rounds to the nearest whole number.
std::uint8_t ToByte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// Renders top row first; each stored pixel averages kSamplesX x kSamplesY display samples.
std::vector<Rgb8> Render(const std::function<Color(double, double)>& scene) {
    std::vector<Rgb8> pixels;
    pixels.reserve(kWidthPx * kHeightPx);
    for (int row = 0; row < kHeightPx; ++row) {
        for (int col = 0; col < kWidthPx; ++col) {
            Color sum{0, 0, 0};
            for (int sy = 0; sy < kSamplesY; ++sy) {
                for (int sx = 0; sx < kSamplesX; ++sx) {
                    // Samples sit at the centres of equal parts of the pixel: column 0 is sampled
                    // at x = 0.25, 0.75, 1.25 and 1.75.
                    const double x = (col + (sx + 0.5) / kSamplesX) * kDisplayPerPixelX;
                    const double y = row + (sy + 0.5) / kSamplesY;
                    const Color c = scene(x, y);
                    sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
                }
            }
            constexpr double kCount = kSamplesX * kSamplesY;
            pixels.push_back(
                {ToByte(sum.r / kCount), ToByte(sum.g / kCount), ToByte(sum.b / kCount)});
        }
    }
    return pixels;
}

std::uint8_t Channel(const Rgb8& c, int channel) {
    return channel == 0 ? c.r : channel == 1 ? c.g : c.b;
}

// Median cut: split the box with the widest channel range at its median until
// the palette is full; each colour is its box's mean. Full sorts keep it deterministic.
std::vector<Rgb8> MedianCutPalette(std::vector<Rgb8> colors) {
    // A half-open range of colors. The boxes together cover the vector without overlap, and
    // sorting inside one box leaves the others untouched.
    struct Box {
        std::size_t begin, end;
    };
    // Returns the channel with the widest spread and that spread; on a tie the earlier of red,
    // green and blue wins.
    auto widest = [&](const Box& box) {
        std::array<int, 3> lo{255, 255, 255}, hi{0, 0, 0};
        for (std::size_t k = box.begin; k < box.end; ++k) {
            for (int ch = 0; ch < 3; ++ch) {
                lo[ch] = std::min<int>(lo[ch], Channel(colors[k], ch));
                hi[ch] = std::max<int>(hi[ch], Channel(colors[k], ch));
            }
        }
        int best = 0;
        for (int ch = 1; ch < 3; ++ch) {
            if (hi[ch] - lo[ch] > hi[best] - lo[best]) {
                best = ch;
            }
        }
        return std::pair{best, hi[best] - lo[best]};
    };
    std::vector<Box> boxes{{0, colors.size()}};
    // Each round rescans every box, up to 255 passes over all the pixels, so this is one of the
    // slower steps.
    while (boxes.size() < kPaletteSize) {
        std::size_t pick = boxes.size();
        int pick_channel = 0, pick_range = 0;
        for (std::size_t b = 0; b < boxes.size(); ++b) {
            const auto [channel, range] = widest(boxes[b]);
            // Strictly greater, so ties go to the earliest box and a box of a single colour, with
            // range 0, is never picked.
            if (range > pick_range) {
                pick = b, pick_channel = channel, pick_range = range;
            }
        }
        if (pick == boxes.size()) {
            break;  // every box holds one colour
        }
        const Box box = boxes[pick];
        std::sort(colors.begin() + static_cast<std::ptrdiff_t>(box.begin),
                  colors.begin() + static_cast<std::ptrdiff_t>(box.end),
                  [ch = pick_channel](const Rgb8& a, const Rgb8& b) {
                      // Comparing the whole colour after the channel leaves only identical colours
                      // as equals, so the order std::sort gives them cannot change the palette.
                      return std::pair{Channel(a, ch), a} < std::pair{Channel(b, ch), b};
                  });
        // A picked box has a range above 0 and so at least two entries; both halves are non-empty
        // and the mean below never divides by zero. Repeated colours are kept, so the median
        // counts pixels: five entries split into two and three.
        const std::size_t middle = box.begin + (box.end - box.begin) / 2;
        boxes[pick] = {box.begin, middle};
        boxes.push_back({middle, box.end});
    }
    std::vector<Rgb8> palette;
    for (const Box& box : boxes) {
        std::array<double, 3> sum{};
        for (std::size_t k = box.begin; k < box.end; ++k) {
            for (int ch = 0; ch < 3; ++ch) {
                sum[ch] += Channel(colors[k], ch);
            }
        }
        const double n = static_cast<double>(box.end - box.begin);
        palette.push_back({ToByte(sum[0] / n), ToByte(sum[1] / n), ToByte(sum[2] / n)});
    }
    // Pads with black when the picture ran out of distinct colours, because Nearest and the file
    // header both count on a full palette.
    palette.resize(kPaletteSize, Rgb8{0, 0, 0});
    return palette;
}

// Takes ints because dithering can push a channel slightly below 0 or above 255. On equal distance
// the lowest index wins.
std::uint8_t Nearest(const std::vector<Rgb8>& palette, int r, int g, int b) {
    int best = 0;
    int best_distance = 1 << 30;
    for (int k = 0; k < kPaletteSize; ++k) {
        const int dr = palette[k].r - r, dg = palette[k].g - g, db = palette[k].b - b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < best_distance) {
            best = k, best_distance = d;
        }
    }
    return static_cast<std::uint8_t>(best);
}

// Writes the low byte first, as BMP requires, and drops anything above 16 bits: 400 becomes 90 01
// in hex.
void PutU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    PutU16(out, v & 0xFFFFu);
    PutU16(out, v >> 16);
}

std::vector<std::uint8_t> EncodeBmp(const std::vector<Rgb8>& pixels) {
    const std::vector<Rgb8> palette = MedianCutPalette(pixels);
    constexpr std::uint32_t kFileHeaderBytes = 14, kInfoHeaderBytes = 40;
    constexpr std::uint32_t kPaletteBytes = 4 * kPaletteSize;
    constexpr std::uint32_t kRowBytes = (kWidthPx + 3) / 4 * 4;
    constexpr std::uint32_t kImageBytes = kRowBytes * kHeightPx;
    // 14 + 40 + 1024 = 1078, so the whole file is 129,078 bytes. The writes below must add up to
    // this offset.
    constexpr std::uint32_t kPixelOffset = kFileHeaderBytes + kInfoHeaderBytes + kPaletteBytes;

    std::vector<std::uint8_t> out;
    out.reserve(kPixelOffset + kImageBytes);
    out.push_back('B');
    out.push_back('M');
    PutU32(out, kPixelOffset + kImageBytes);
    PutU32(out, 0);  // two reserved words
    PutU32(out, kPixelOffset);
    PutU32(out, kInfoHeaderBytes);
    PutU32(out, kWidthPx);
    PutU32(out, kHeightPx);  // positive: bottom-up
    PutU16(out, 1);          // planes
    PutU16(out, 8);          // bits per pixel
    PutU32(out, 0);          // BI_RGB
    PutU32(out, kImageBytes);
    PutU32(out, 0);  // no preferred resolution
    PutU32(out, 0);
    PutU32(out, kPaletteSize);  // colours used
    PutU32(out, 0);             // all colours important
    for (const Rgb8& c : palette) {
        // BMP palette entries are stored blue, green, red and a zero byte.
        out.insert(out.end(), {c.b, c.g, c.r, 0});
    }
    // A light ordered dither keeps the sky gradients free of bands.
    static constexpr std::array<std::array<int, 4>, 4> kBayer{
        {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}}};
    // Render delivers the top row first while the file wants the bottom row first, so the rows are
    // walked backwards.
    for (int row = kHeightPx - 1; row >= 0; --row) {
        for (int col = 0; col < kWidthPx; ++col) {
            const Rgb8& c = pixels[static_cast<std::size_t>(row * kWidthPx + col)];
            // Maps the matrix values 0 to 15 to offsets from -3 to 3, the division rounding
            // towards zero. All three channels get the same offset, so the dither changes
            // brightness and not hue.
            const int offset = (kBayer[row % 4][col % 4] * 2 - 15) / 4;
            out.push_back(Nearest(palette, c.r + offset, c.g + offset, c.b + offset));
        }
        out.insert(out.end(), kRowBytes - kWidthPx, 0);
    }
    return out;
}

// A true-colour BMP of the scene in square pixels, 640 by 480 (the 4:3
// screen), bottom row first, for tessary-logo to make a boot picture of.
std::vector<std::uint8_t> EncodeTrueColourBmp(const std::function<Color(double, double)>& scene) {
    constexpr std::uint32_t kSourceWidthPx = 640, kSourceHeightPx = 480;
    constexpr std::uint32_t kRowBytes = kSourceWidthPx * 3;  // a multiple of 4 already
    // There is no palette at 24 bits per pixel, so the pixels follow the two headers directly.
    constexpr std::uint32_t kPixelOffset = 14 + 40;
    std::vector<std::uint8_t> out;
    out.reserve(kPixelOffset + kRowBytes * kSourceHeightPx);
    out.push_back('B');
    out.push_back('M');
    PutU32(out, kPixelOffset + kRowBytes * kSourceHeightPx);
    PutU32(out, 0);
    PutU32(out, kPixelOffset);
    PutU32(out, 40);
    PutU32(out, kSourceWidthPx);
    PutU32(out, kSourceHeightPx);
    PutU16(out, 1);
    PutU16(out, 24);
    PutU32(out, 0);
    PutU32(out, kRowBytes * kSourceHeightPx);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, 0);
    // The scene is drawn 640 by 400 display units: each square pixel here is
    // 400/480 of a unit tall. Four samples per pixel.
    constexpr double kUnitsPerRow = 400.0 / kSourceHeightPx;
    // row is unsigned, so the test runs before the decrement; a plain row >= 0 would never become
    // false.
    for (std::uint32_t row = kSourceHeightPx; row-- > 0;) {
        for (std::uint32_t col = 0; col < kSourceWidthPx; ++col) {
            Color sum{0, 0, 0};
            for (const double dy : {0.25, 0.75}) {
                for (const double dx : {0.25, 0.75}) {
                    // Columns match display units one to one and only rows are scaled: the lowest
                    // sample, at 479.75, reads the scene at y = 399.8.
                    const Color c = scene(col + dx, (row + dy) * kUnitsPerRow);
                    sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
                }
            }
            out.insert(out.end(), {ToByte(sum.b / 4), ToByte(sum.g / 4), ToByte(sum.r / 4)});
        }
    }
    return out;
}

}  // namespace

// This scene skips Render and the palette step and keeps its full colours; MakePictures leaves it
// out.
std::vector<std::uint8_t> MakeBandSource() {
    return EncodeTrueColourBmp(Aurora);
}

// Each picture gets a palette of its own, and nothing here depends on time or random state, so
// repeated runs of the same build give the same bytes.
std::vector<Picture> MakePictures() {
    return {
        {"SUNRISE.BMP", EncodeBmp(Render(Sunrise))},
        {"NIGHT.BMP", EncodeBmp(Render(Night))},
        {"HILLS.BMP", EncodeBmp(Render(Hills))},
    };
}

}  // namespace demo
