// Draws the program's built-in PNG images: simple flat icons made of circles,
// rounded boxes and thick strokes, anti-aliased by supersampling. Runs at build
// time: pnggen <output folder> writes every image of the built-in file table.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// A colour in straight 8-bit RGBA; fill multiplies a into each sample's coverage, so an a below
// 255 paints translucently.
struct Color {
    uint8_t r, g, b, a;
};

// Every palette colour is fully opaque; the one translucent colour, bullet's highlight, is built
// where it is used.
const Color kRed{214, 48, 49, 255};
const Color kDarkRed{150, 20, 24, 255};
const Color kOrange{240, 140, 20, 255};
const Color kGreen{46, 160, 67, 255};
const Color kDarkGreen{24, 110, 42, 255};
const Color kYellow{245, 200, 40, 255};
const Color kDarkYellow{170, 130, 10, 255};
const Color kBlue{40, 110, 200, 255};
const Color kDarkBlue{20, 60, 130, 255};
const Color kGrey{120, 126, 134, 255};
const Color kDarkGrey{60, 64, 70, 255};
const Color kLightGrey{205, 210, 216, 255};
const Color kWhite{255, 255, 255, 255};
const Color kBlack{25, 25, 28, 255};

// Shapes are tests on unit coordinates: (0,0) top left, (1,1) bottom right.
using Shape = std::function<bool(double, double)>;

// A closed disk: squared distances are compared, so no square root is taken and points exactly on
// the rim count as inside.
Shape circle(double cx, double cy, double r) {
    return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}
// An annulus from radius r0 to r1, both bounds inclusive; if r0 exceeds r1, no point is inside.
Shape ring(double cx, double cy, double r0, double r1) {
    return [=](double x, double y) {
        double d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        return d >= r0 * r0 && d <= r1 * r1;
    };
}
// Edges are inclusive, and the corners must be given as x0 <= x1 and y0 <= y1 or nothing is
// inside.
Shape rect(double x0, double y0, double x1, double y1) {
    return [=](double x, double y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; };
}
Shape roundRect(double x0, double y0, double x1, double y1, double r) {
    return [=](double x, double y) {
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        // Clamping pulls the point into the box shrunk by r on every side; a point already there
        // is its own clamp and lies at distance 0. Near a corner the test measures from that
        // corner's circle centre. For the box 0..1 with r = 0.2, the point (0.02, 0.02) clamps to
        // (0.2, 0.2), giving 0.0648 > 0.04, so it lies outside. std::clamp needs r at most half
        // the smaller side, which every call here keeps: mouse uses exactly half.
        double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
}
// A stroke from (x0,y0) to (x1,y1) of width w with round ends.
Shape line(double x0, double y0, double x1, double y1, double w) {
    return [=](double x, double y) {
        double dx = x1 - x0, dy = y1 - y0;
        double len2 = dx * dx + dy * dy;
        // t is where the point projects onto the segment, clamped to 0..1 so that beyond either
        // end the distance is taken to that endpoint, which gives round caps. For (0,0) to (1,0),
        // the point (1.1, 0) gives t = 1.1, which clamps to 1, leaving distance 0.1. A zero-length
        // segment gives t = 0: a dot of diameter w.
        double t = len2 > 0 ? std::clamp(((x - x0) * dx + (y - y0) * dy) / len2, 0.0, 1.0) : 0.0;
        double px = x0 + t * dx - x, py = y0 + t * dy - y;
        return px * px + py * py <= (w / 2) * (w / 2);
    };
}
Shape triangle(double ax, double ay, double bx, double by, double cx, double cy) {
    return [=](double x, double y) {
        auto side = [](double px, double py, double qx, double qy, double rx, double ry) {
            // The 2-D cross product: its sign tells on which side of the line p-q the point r
            // lies.
            return (qx - px) * (ry - py) - (qy - py) * (rx - px);
        };
        double d1 = side(ax, ay, bx, by, x, y), d2 = side(bx, by, cx, cy, x, y), d3 = side(cx, cy, ax, ay, x, y);
        // Inside when no two signs disagree. A zero matches either sign, so edges count as inside,
        // and the vertices may be listed in either winding.
        bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
        return !(neg && pos);
    };
}
// Part of a ring between two angles (radians, 0 = right, clockwise on screen).
Shape arc(double cx, double cy, double r0, double r1, double a0, double a1) {
    Shape rg = ring(cx, cy, r0, r1);
    return [=](double x, double y) {
        if (!rg(x, y)) return false;
        // atan2 returns angles in (-pi, pi]. With y growing downwards, positive angles turn
        // clockwise on screen, so pi/2 points straight down.
        double a = std::atan2(y - cy, x - cx);
        // One extra turn lets ranges that pass angle pi work. For lock's 0..pi to 2pi shackle, the
        // point straight above the centre has atan2 = -pi/2, which becomes 3pi/2 and is inside;
        // the point straight below has pi/2, which becomes 5pi/2 and is outside.
        if (a < a0) a += 2 * M_PI;
        return a >= a0 && a <= a1;
    };
}

class Canvas {
public:
    // n by n pixels in row-major order, each holding straight RGBA as doubles in 0..1;
    // value-initialised, so the canvas starts fully transparent.
    explicit Canvas(int size) : n(size), px(static_cast<size_t>(size) * size) {}

    void fill(const Shape& s, Color c) {
        const int ss = 4;  // 4x4 samples per pixel
        // Each fill scans every pixel and calls the shape 16 times per pixel. Calls paint in
        // order, so later shapes cover earlier ones.
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                int hits = 0;
                for (int sy = 0; sy < ss; ++sy)
                    for (int sx = 0; sx < ss; ++sx)
                        if (s((x + (sx + 0.5) / ss) / n, (y + (sy + 0.5) / ss) / n)) ++hits;
                // Coverage times the colour's own alpha. For example, 6 of 16 samples at a = 140
                // give 0.375 * 0.549, about 0.206. Pixels with no hit are left untouched.
                if (hits) blend(x, y, c, (hits / double(ss * ss)) * (c.a / 255.0));
            }
    }

    std::vector<uint8_t> png() const {
        std::vector<uint8_t> raw;
        for (int y = 0; y < n; ++y) {
            // Every PNG scanline begins with its filter-type byte.
            raw.push_back(0);  // filter: none
            for (int x = 0; x < n; ++x) {
                const auto& p = px[static_cast<size_t>(y) * n + x];
                // Channels are written R, G, B, A, each clamped to 0..1 and rounded to 0..255.
                for (double v : p) raw.push_back(static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)));
            }
        }
        // compressBound gives the largest size zlib could produce; compress2 at level 9 writes the
        // real length back into zlen, which then trims the buffer.
        uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
        std::vector<uint8_t> z(zlen);
        compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9);
        z.resize(zlen);

        // The fixed eight-byte PNG signature.
        std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        std::vector<uint8_t> ihdr;
        // IHDR holds width and height, both n, big-endian; the trailing bytes are bit depth 8,
        // colour type 6 (RGB with alpha), then compression, filter and interlace methods, all 0.
        put32(ihdr, n);
        put32(ihdr, n);
        ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
        chunk(out, "IHDR", ihdr);
        chunk(out, "IDAT", z);
        // The empty IEND chunk marks the end of the image.
        chunk(out, "IEND", {});
        return out;
    }

private:
    // Premultiplied-free "over" compositing in straight alpha.
    void blend(int x, int y, Color c, double alpha) {
        auto& p = px[static_cast<size_t>(y) * n + x];
        double srcA = alpha, dstA = p[3];
        // Porter-Duff "over": the new alpha is the source alpha plus whatever of the old alpha
        // shows through.
        double outA = srcA + dstA * (1 - srcA);
        const double src[3] = {c.r / 255.0, c.g / 255.0, c.b / 255.0};
        for (int i = 0; i < 3; ++i)
            p[i] = outA > 0 ? (src[i] * srcA + p[i] * dstA * (1 - srcA)) / outA : 0;
        p[3] = outA;
    }
    static void put32(std::vector<uint8_t>& v, uint32_t x) {
        // Big-endian, most significant byte first, as PNG stores every integer.
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
    }
    static void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
        // The length counts only the data. The CRC, taken from start, covers the type and data but
        // not the length, as PNG requires.
        put32(out, static_cast<uint32_t>(data.size()));
        size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
        put32(out, static_cast<uint32_t>(crc));
    }

    int n;
    std::vector<std::array<double, 4>> px;
};

// ---- the pictures -------------------------------------------------------------

void bullet(Canvas& c, Color fill, Color edge) {
    // The edge disk shows as a ring 0.08 wide around the smaller fill disk. The translucent white
    // dot, up and to the left, is a highlight.
    c.fill(circle(0.5, 0.5, 0.36), edge);
    c.fill(circle(0.5, 0.5, 0.28), fill);
    c.fill(circle(0.42, 0.4, 0.09), Color{255, 255, 255, 140});
}

void lock(Canvas& c, Color body, Color edge) {
    // The shackle is the upper half-ring; the two rects below it continue its ends, at radii 0.15
    // to 0.25 from x = 0.5, down into the body, which is drawn after them and hides their bottoms.
    c.fill(arc(0.5, 0.42, 0.15, 0.25, M_PI, 2 * M_PI), edge);
    c.fill(rect(0.25, 0.4, 0.35, 0.5), edge);
    c.fill(rect(0.65, 0.4, 0.75, 0.5), edge);
    c.fill(roundRect(0.15, 0.46, 0.85, 0.94, 0.08), edge);
    c.fill(roundRect(0.21, 0.52, 0.79, 0.88, 0.05), body);
    // The keyhole is a disk plus a slot in the edge colour.
    c.fill(circle(0.5, 0.66, 0.07), edge);
    c.fill(rect(0.47, 0.66, 0.53, 0.8), edge);
}

void questionMark(Canvas& c, Color fg, double cx, double cy, double s) {
    // Everything is scaled by s around (cx, cy). Since atan2 never goes below -pi, the bound
    // -1.05pi never wraps, and the hook runs from the left over the top and down to straight below
    // the centre, where the stem begins.
    c.fill(arc(cx, cy - 0.14 * s, 0.11 * s, 0.2 * s, -M_PI * 1.05, M_PI * 0.5), fg);
    c.fill(line(cx, cy + 0.05 * s, cx, cy + 0.12 * s, 0.09 * s), fg);
    c.fill(circle(cx, cy + 0.27 * s, 0.06 * s), fg);
}

void question(Canvas& c) {
    c.fill(circle(0.5, 0.5, 0.46), kDarkBlue);
    c.fill(circle(0.5, 0.5, 0.4), kBlue);
    // s = 1.2 enlarges the mark inside the disk. Because shapes use unit coordinates, the same
    // drawing serves both the 16- and 48-pixel images.
    questionMark(c, kWhite, 0.5, 0.47, 1.2);
}

void webcam(Canvas& c) {
    c.fill(circle(0.5, 0.42, 0.36), kDarkGrey);
    c.fill(circle(0.5, 0.42, 0.29), kLightGrey);
    c.fill(circle(0.5, 0.42, 0.17), kDarkBlue);
    c.fill(circle(0.45, 0.37, 0.05), kWhite);
    c.fill(rect(0.44, 0.76, 0.56, 0.86), kDarkGrey);
    c.fill(roundRect(0.25, 0.84, 0.75, 0.95, 0.04), kDarkGrey);
}

void phone(Canvas& c) {
    c.fill(roundRect(0.26, 0.04, 0.74, 0.96, 0.1), kBlack);
    c.fill(rect(0.32, 0.14, 0.68, 0.8), Color{90, 160, 230, 255});
    c.fill(circle(0.5, 0.88, 0.045), kGrey);
}

void massStorage(Canvas& c) {
    c.fill(roundRect(0.12, 0.25, 0.88, 0.78, 0.08), kDarkGrey);
    c.fill(roundRect(0.17, 0.3, 0.83, 0.73, 0.05), kLightGrey);
    c.fill(rect(0.2, 0.58, 0.8, 0.62), kGrey);
    c.fill(circle(0.72, 0.44, 0.06), kGreen);
}

void printer(Canvas& c) {
    c.fill(rect(0.28, 0.08, 0.72, 0.4), kWhite);
    c.fill(rect(0.28, 0.08, 0.72, 0.12), kGrey);
    c.fill(roundRect(0.08, 0.36, 0.92, 0.76, 0.08), kDarkGrey);
    c.fill(circle(0.78, 0.48, 0.04), kGreen);
    c.fill(rect(0.26, 0.62, 0.74, 0.94), kWhite);
    c.fill(rect(0.32, 0.72, 0.68, 0.75), kGrey);
    c.fill(rect(0.32, 0.82, 0.6, 0.85), kGrey);
}

void bluetooth(Canvas& c) {
    c.fill(roundRect(0.2, 0.02, 0.8, 0.98, 0.28), kBlue);
    const double w = 0.075;
    // The vertical stroke plus two crossing diagonals that each meet a short stroke from its end
    // form the rune, all in one stroke width.
    c.fill(line(0.48, 0.2, 0.48, 0.8, w), kWhite);
    c.fill(line(0.48, 0.2, 0.66, 0.36, w), kWhite);
    c.fill(line(0.66, 0.36, 0.33, 0.64, w), kWhite);
    c.fill(line(0.48, 0.8, 0.66, 0.64, w), kWhite);
    c.fill(line(0.66, 0.64, 0.33, 0.36, w), kWhite);
}

void keyboard(Canvas& c) {
    c.fill(roundRect(0.04, 0.26, 0.96, 0.76, 0.07), kDarkGrey);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 6; ++col) {
            // Six columns 0.135 apart, each key 0.1 wide, so the last column ends at 0.875, inside
            // the body's 0.96. The space bar below takes the place of a fourth row.
            double x = 0.1 + col * 0.135, y = 0.32 + row * 0.12;
            c.fill(rect(x, y, x + 0.1, y + 0.08), kLightGrey);
        }
    c.fill(rect(0.24, 0.64, 0.76, 0.7), kLightGrey);
}

void mouse(Canvas& c) {
    c.fill(line(0.5, 0.04, 0.5, 0.2, 0.06), kDarkGrey);
    c.fill(roundRect(0.24, 0.18, 0.76, 0.96, 0.26), kDarkGrey);
    c.fill(roundRect(0.29, 0.23, 0.71, 0.91, 0.21), kLightGrey);
    c.fill(rect(0.48, 0.23, 0.52, 0.48), kDarkGrey);
    c.fill(rect(0.29, 0.46, 0.71, 0.5), kDarkGrey);
}

void plug(Canvas& c) {
    c.fill(line(0.18, 0.82, 0.38, 0.62, 0.12), kDarkGrey);
    c.fill(roundRect(0.34, 0.28, 0.66, 0.6, 0.06), kGreen);
    c.fill(line(0.44, 0.28, 0.44, 0.1, 0.08), kDarkGrey);
    c.fill(line(0.56, 0.28, 0.56, 0.1, 0.08), kDarkGrey);
    c.fill(line(0.5, 0.6, 0.5, 0.86, 0.1), kDarkGrey);
}

void audio(Canvas& c) {
    c.fill(rect(0.1, 0.36, 0.3, 0.64), kDarkGrey);
    c.fill(triangle(0.22, 0.5, 0.54, 0.14, 0.54, 0.86), kDarkGrey);
    c.fill(arc(0.52, 0.5, 0.14, 0.2, -M_PI / 3, M_PI / 3), kBlue);
    c.fill(arc(0.52, 0.5, 0.28, 0.34, -M_PI / 3, M_PI / 3), kBlue);
}

void monitorLink(Canvas& c) {
    c.fill(roundRect(0.06, 0.1, 0.94, 0.72, 0.05), kDarkGrey);
    c.fill(rect(0.12, 0.16, 0.88, 0.64), Color{90, 160, 230, 255});
    c.fill(rect(0.44, 0.72, 0.56, 0.84), kDarkGrey);
    c.fill(roundRect(0.26, 0.82, 0.74, 0.92, 0.03), kDarkGrey);
    c.fill(line(0.3, 0.48, 0.5, 0.3, 0.07), kWhite);
    c.fill(line(0.5, 0.48, 0.7, 0.3, 0.07), kWhite);
}

void smartcard(Canvas& c) {
    c.fill(roundRect(0.04, 0.18, 0.96, 0.82, 0.08), kBlue);
    c.fill(roundRect(0.14, 0.34, 0.42, 0.62, 0.04), kYellow);
    c.fill(rect(0.14, 0.47, 0.42, 0.49), kDarkYellow);
    c.fill(rect(0.27, 0.34, 0.29, 0.62), kDarkYellow);
    c.fill(rect(0.54, 0.62, 0.86, 0.68), kWhite);
}

void errorSign(Canvas& c) {
    c.fill(circle(0.5, 0.5, 0.46), kDarkRed);
    c.fill(circle(0.5, 0.5, 0.41), kRed);
    c.fill(line(0.33, 0.33, 0.67, 0.67, 0.12), kWhite);
    c.fill(line(0.67, 0.33, 0.33, 0.67, 0.12), kWhite);
}

void warningSign(Canvas& c) {
    c.fill(triangle(0.5, 0.03, 0.98, 0.93, 0.02, 0.93), kDarkYellow);
    c.fill(triangle(0.5, 0.12, 0.9, 0.88, 0.1, 0.88), kYellow);
    c.fill(line(0.5, 0.36, 0.5, 0.62, 0.1), kBlack);
    c.fill(circle(0.5, 0.76, 0.055), kBlack);
}

void infoSign(Canvas& c, Color fill, Color edge) {
    c.fill(circle(0.5, 0.5, 0.46), edge);
    c.fill(circle(0.5, 0.5, 0.41), fill);
    c.fill(circle(0.5, 0.28, 0.065), kWhite);
    c.fill(line(0.5, 0.44, 0.5, 0.74, 0.11), kWhite);
}

void group(Canvas& c) {
    c.fill(roundRect(0.06, 0.06, 0.46, 0.46, 0.06), kBlue);
    c.fill(roundRect(0.54, 0.06, 0.94, 0.46, 0.06), kGreen);
    c.fill(roundRect(0.06, 0.54, 0.46, 0.94, 0.06), kOrange);
    c.fill(roundRect(0.54, 0.54, 0.94, 0.94, 0.06), kGrey);
}

void redCross(Canvas& c) {
    c.fill(line(0.2, 0.2, 0.8, 0.8, 0.2), kRed);
    c.fill(line(0.8, 0.2, 0.2, 0.8, 0.2), kRed);
}

// The USB trident: a stem with an arrow head, a round branch and a square branch.
void usbSymbol(Canvas& c, Color fg, double cx, double cy, double s) {
    // X and Y map the symbol's own 0..1 frame into a box of side s centred on (cx, cy). For
    // usbHub's s = 0.24 at (0.2, 0.15), X(0) = 0.08 and X(1) = 0.32. Stroke width and radii scale
    // with s as well.
    auto X = [&](double u) { return cx + (u - 0.5) * s; };
    auto Y = [&](double v) { return cy + (v - 0.5) * s; };
    const double w = 0.06 * s;
    c.fill(line(X(0.5), Y(0.18), X(0.5), Y(0.84), w), fg);
    c.fill(triangle(X(0.5), Y(0.04), X(0.6), Y(0.2), X(0.4), Y(0.2)), fg);
    c.fill(circle(X(0.5), Y(0.86), 0.075 * s), fg);
    c.fill(line(X(0.5), Y(0.66), X(0.28), Y(0.5), w), fg);
    c.fill(line(X(0.28), Y(0.5), X(0.28), Y(0.4), w), fg);
    c.fill(circle(X(0.28), Y(0.36), 0.06 * s), fg);
    c.fill(line(X(0.5), Y(0.56), X(0.72), Y(0.42), w), fg);
    c.fill(line(X(0.72), Y(0.42), X(0.72), Y(0.34), w), fg);
    c.fill(rect(X(0.66), Y(0.22), X(0.78), Y(0.34)), fg);
}

void usbApp(Canvas& c) {
    c.fill(roundRect(0.04, 0.04, 0.96, 0.96, 0.2), kDarkBlue);
    c.fill(roundRect(0.08, 0.08, 0.92, 0.92, 0.17), kBlue);
    usbSymbol(c, kWhite, 0.5, 0.5, 0.8);
}

// Taskbar animation: the symbol with a pulse that grows frame by frame.
void usbFrame(Canvas& c, int frame) {
    usbSymbol(c, kDarkBlue, 0.5, 0.5, 0.84);
    // frame dots are drawn at x = 0.2, 0.5 and 0.8 for frames 1 to 3.
    for (int i = 0; i < frame; ++i) c.fill(circle(0.2 + 0.3 * i, 0.92, 0.05), kGreen);
}

// Larger illustrations: a hub box with ports, more of them lit in each picture.
void usbHub(Canvas& c, int lit) {
    c.fill(roundRect(0.06, 0.3, 0.94, 0.74, 0.08), kDarkGrey);
    c.fill(roundRect(0.1, 0.34, 0.9, 0.7, 0.06), kGrey);
    for (int i = 0; i < 7; ++i) {
        // Seven ports 0.105 apart; the last spans 0.77 to 0.84, inside the inner box that ends at
        // 0.9. Each port's lamp is green only while its index is below lit.
        double x = 0.14 + i * 0.105;
        c.fill(rect(x, 0.44, x + 0.07, 0.56), kBlack);
        c.fill(circle(x + 0.035, 0.63, 0.02), i < lit ? kGreen : kDarkGrey);
    }
    usbSymbol(c, kDarkBlue, 0.2, 0.15, 0.24);
}

struct Image {
    // The name is the output file name, size is the square pixel side, and draw paints onto a
    // fresh canvas of that size.
    const char* name;
    int size;
    std::function<void(Canvas&)> draw;
};

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means wrong usage, 1 means a file could not be written, and 0 means every image
    // was written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: pnggen <output folder>\n");
        return 2;
    }
    const std::string out = argv[1];
    // The same drawing appears at different sizes: question at 16 and 48 pixels, infoSign at 24
    // and 48.
    const std::vector<Image> images = {
        {"usb.png", 128, usbApp},
        {"usb_vert1.png", 128, [](Canvas& c) { usbFrame(c, 1); }},
        {"usb_vert2.png", 128, [](Canvas& c) { usbFrame(c, 2); }},
        {"usb_vert3.png", 128, [](Canvas& c) { usbFrame(c, 3); }},
        {"bullet_red.png", 16, [](Canvas& c) { bullet(c, kRed, kDarkRed); }},
        {"bullet_orange.png", 16, [](Canvas& c) { bullet(c, kOrange, Color{170, 90, 10, 255}); }},
        {"bullet_green.png", 16, [](Canvas& c) { bullet(c, kGreen, kDarkGreen); }},
        {"lock_yellow.png", 16, [](Canvas& c) { lock(c, kYellow, kDarkYellow); }},
        {"question.png", 16, question},
        {"webcam.png", 16, webcam},
        {"iphone.png", 16, phone},
        {"mass_storage.png", 16, massStorage},
        {"printer.png", 16, printer},
        {"bluetooth.png", 16, bluetooth},
        {"keyboard.png", 16, keyboard},
        {"mouse.png", 16, mouse},
        {"connect.png", 16, plug},
        {"audio.png", 16, audio},
        {"monitor_link.png", 16, monitorLink},
        {"smartcard.png", 16, smartcard},
        {"sign-error-icon.png", 24, errorSign},
        {"sign-warning-icon.png", 24, warningSign},
        {"sign-info-icon.png", 24, [](Canvas& c) { infoSign(c, kBlue, kDarkBlue); }},
        {"group.png", 16, group},
        {"red-cross.png", 16, redCross},
        {"lock-green.png", 16, [](Canvas& c) { lock(c, kGreen, kDarkGreen); }},
        {"question-mark-48.png", 48, question},
        {"info-icon-48.png", 48, [](Canvas& c) { infoSign(c, kBlue, kDarkBlue); }},
        {"usb-linux-1.png", 128, [](Canvas& c) { usbHub(c, 1); }},
        {"usb-linux-2.png", 128, [](Canvas& c) { usbHub(c, 2); }},
        {"usb-linux-3.png", 128, [](Canvas& c) { usbHub(c, 3); }},
        {"usb-linux-4.png", 128, [](Canvas& c) { usbHub(c, 4); }},
        {"usb-linux-5.png", 128, [](Canvas& c) { usbHub(c, 5); }},
        {"usb-linux-6.png", 128, [](Canvas& c) { usbHub(c, 6); }},
        {"usb-linux-7.png", 128, [](Canvas& c) { usbHub(c, 7); }},
    };
    for (const auto& img : images) {
        Canvas canvas(img.size);
        img.draw(canvas);
        auto bytes = canvas.png();
        std::string path = out + "/" + img.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        // Opening, writing every byte and closing must all succeed. At the first failure the
        // program stops, and the files written before it remain.
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "pnggen: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
