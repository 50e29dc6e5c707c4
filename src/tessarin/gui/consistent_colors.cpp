/*
 * Derives a set of theme colours from the SHA-1 of an identifier: two bytes choose the hue, a
 * third shifts the label lightness, and the rest is fixed arithmetic. to_lch and to_rgb convert
 * between sRGB bytes and lightness, chroma and hue, while max_chroma lets chroma be expressed as a
 * percentage of what the gamut allows. ConsistentColors::colors puts a cache in front of
 * consistent_colors.
 */
#include "tessarin/gui/consistent_colors.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "xmpp/jid.hpp"

namespace tessarin::gui {

namespace {

// Lightness runs from 0 to 100 and hue is in degrees. Chroma is absolute; saturation() relates it
// to the gamut.
struct Lch {
  double l = 0, c = 0, h = 0;
};

// Subtracted in to_lch and added back in to_rgb; with differing values greys would pick up a hue.
constexpr double kRefU = 0.19783982482140777;
constexpr double kRefV = 0.4683363029324097;
constexpr double kDegToRad = 0.017453292519943295;

// The sRGB gamut boundary of HSLuv: the largest chroma for a lightness and hue.
double max_chroma(double l, double h) {
  constexpr double rows[3][3] = {
      {969398.7908562764, -120846.46173275876, 769860.0000000026},
      {-279707.33175316337, -210946.24190439374, 769860.0000000063},
      {-84414.41805413093, 694074.10400063, 769860.0000000041},
  };
  double s1 = std::pow(l + 16, 3) / 1560896;
  double s2 = s1 > 0.0088564516 ? s1 : l / 903.2962962;
  double theta = h * kDegToRad;
  double best = std::numeric_limits<double>::max();
  // Each channel has two limits, 0 and 1, which gives six lines in the chroma plane. The nearest
  // one hit by the ray in the direction of the hue is the boundary.
  for (const auto& row : rows) {
    for (double t : {0.0, 1.0}) {
      double bottom = row[1] * s2 + 126452 * t;
      double slope = row[0] * s2 / bottom;
      double intercept = (row[2] * l * s2 - 769860 * t * l) / bottom;
      double denominator = std::sin(theta) - slope * std::cos(theta);
      // A ray almost parallel to a line has no usable crossing, and dividing would blow up.
      if (std::abs(denominator) <= 1e-6) continue;
      double length = intercept / denominator;
      if (length >= 0) best = std::min(best, length);
    }
  }
  return best;
}

Lch to_lch(Rgb color) {
  auto linear = [](std::uint8_t c8) {
    double c = c8 * 0.00392156862745098;
    return c <= 0.04045 ? c * 0.07739938080495357
                        : std::pow(std::fma(c, 0.9478672985781991, 0.05213270142180095), 2.4);
  };
  double r = linear(color.r), g = linear(color.g), b = linear(color.b);
  double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  double y = 0.2126729 * r + 0.7151522 * g + 0.072175 * b;
  double z = 0.0193339 * r + 0.119192 * g + 0.9503041 * b;
  double d = x + 15 * y + 3 * z;
  double l = 0, u = 0, v = 0;
  if (d != 0) {
    double u_prime = 4 * x / d;
    double v_prime = 9 * y / d;
    l = y > 0.008856451679035631 ? 116 * std::pow(y, 0.3333333333333333) - 16
                                 : 903.2962962962961 * y;
    u = 13 * l * (u_prime - kRefU);
    v = 13 * l * (v_prime - kRefV);
  }
  // Negating both arguments and adding pi moves the angle from -180..180 to 0..360 degrees.
  double h = (std::atan2(-v, -u) + 3.141592653589793) * 57.29577951308232;
  return {l, std::hypot(u, v), h};
}

std::uint8_t encode_channel(double c) {
  double encoded = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
  // Colours outside the sRGB gamut are cut to the nearest channel limit, so the cast to a byte
  // cannot overflow.
  encoded = std::clamp(encoded, 0.0, 1.0);
  return static_cast<std::uint8_t>(std::nearbyint(std::min(encoded * 255, 255.0)));
}

Rgb to_rgb(Lch lch) {
  double x = 0, y = 0, z = 0;
  // The formulas divide by lightness; near zero they are skipped and the result is black.
  if (lch.l >= 1e-5) {
    double u_prime = std::cos(lch.h * kDegToRad) * lch.c / (13 * lch.l) + kRefU;
    double v_prime = std::sin(lch.h * kDegToRad) * lch.c / (13 * lch.l) + kRefV;
    // The two branches meet at lightness 8, where both give about 0.00886.
    y = lch.l > 8 ? std::pow((lch.l + 16) * 0.008620689655172414, 3) : lch.l * 0.001107056459879454;
    x = y * 2.25 * u_prime / v_prime;
    z = y * (3 - 0.75 * u_prime - 5 * v_prime) / v_prime;
  }
  return {encode_channel(3.2404542 * x - 1.5371385 * y - 0.4985314 * z),
          encode_channel(-0.969266 * x + 1.8760108 * y + 0.041556 * z),
          encode_channel(0.0556434 * x - 0.2040259 * y + 1.0572252 * z)};
}

double saturation(const Lch& lch) {
  // For black, to_lch yields hue 0, where max_chroma finds no crossing and returns the largest
  // double, so this is 0 and not 0/0.
  return std::clamp(lch.c / max_chroma(lch.l, lch.h) * 100, 0.0, 100.0);
}

std::string hex(Rgb color) {
  return fmt::format("#{:02x}{:02x}{:02x}", color.r, color.g, color.b);
}

std::string normalized_identifier(std::string_view identifier, bool normalize_as_jid) {
  if (normalize_as_jid) {
    if (auto jid = xmpp::Jid::parse(identifier)) return jid->str();
  }
  // Text that is no JID is hashed as it stands.
  return std::string(identifier);
}

}  // namespace

Rgb desaturate(Rgb color, double amount) {
  Lch lch = to_lch(color);
  double s = saturation(lch);
  double l = std::clamp(lch.l, 0.0, 100.0);
  // An amount of 0.4 keeps 60 percent of the saturation at unchanged lightness and hue.
  double c = std::max((1 - amount) * s * max_chroma(l, lch.h) * 0.01, 0.0);
  return to_rgb({l, c, lch.h});
}

Rgb with_lightness(Rgb color, double lightness) {
  Lch lch = to_lch(color);
  // Carries over the saturation percentage, not the chroma, because the gamut limit differs at the
  // new lightness.
  double c = std::max(saturation(lch) * max_chroma(lightness, lch.h) * 0.01, 0.0);
  return to_rgb({lightness, c, lch.h});
}

std::pair<Rgb, Rgb> washout(Rgb color, bool dark) {
  float target = dark ? 0.0f : 1.0f;
  auto surface_channel = [target](std::uint8_t c8) {
    float c = static_cast<float>(c8) * 0.003921569f;
    float linear =
        c <= 0.04045f ? c * 0.07739938f : std::pow(std::fma(c, 0.9478673f, 0.0521327f), 2.4f);
    // Mixes halfway to white or black in linear light. For the light theme a channel of 0 ends at
    // 188.
    float m = linear + (target - linear) * 0.5f;
    float encoded = m <= 0.0031308f ? 12.92f * m : 1.055f * std::pow(m, 0.41666666f) - 0.055f;
    return static_cast<std::uint8_t>(std::nearbyint(std::min(encoded * 255.0f, 255.0f)));
  };
  Rgb surface{surface_channel(color.r), surface_channel(color.g), surface_channel(color.b)};
  float luma = (0.587f * surface.g + 0.299f * surface.r + 0.114f * surface.b) / 255.0f;
  // Light surfaces have channels of at least 188, a luma of about 0.74, so their text is black; on
  // dark ones it can be either.
  float threshold = dark ? 0.55f : 0.4f;
  Rgb text = luma > threshold ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
  return {surface, text};
}

namespace {

std::array<unsigned char, SHA_DIGEST_LENGTH> identifier_digest(std::string_view text) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

double hue_of(const std::array<unsigned char, SHA_DIGEST_LENGTH>& digest) {
  // Bytes 0x00 and 0x80 give 32768, half of 65536, and so 180 degrees.
  return (digest[0] + 256.0 * digest[1]) * 1.52587890625e-05 * 360;
}

}  // namespace

double identifier_hue(std::string_view text) {
  return hue_of(identifier_digest(text));
}

ColorSet consistent_colors(std::string_view identifier, bool normalize_as_jid) {
  std::string text = normalized_identifier(identifier, normalize_as_jid);
  auto digest = identifier_digest(text);
  double hue = hue_of(digest);
  Rgb base = to_rgb({50, std::max(max_chroma(50, hue) * 100 * 0.01, 0.0), hue});
  auto [light_surface, light_on_surface] = washout(base, false);
  auto [dark_surface, dark_on_surface] = washout(base, true);
  dark_surface = desaturate(dark_surface, 0.4);
  // Spans -0.5 to 0.5, which puts the light label's lightness between 42 and 58 and the dark
  // label's between 71 and 85.
  double jitter = digest[2] / 255.0 - 0.5;
  Rgb light_label = desaturate(with_lightness(base, 50 + 2 * jitter * 8), 0.0);
  Rgb dark_label = desaturate(with_lightness(base, 78 + 2 * jitter * 7), 0.15);
  return {hex(base),         hex(light_surface),   hex(light_on_surface),
          hex(dark_surface), hex(dark_on_surface), hex(light_label),
          hex(dark_label)};
}

QVariantMap ConsistentColors::colors(const QString& identifier, bool normalize_as_jid) {
  // Paired with ColorSet by index, so the order must match the return statement of
  // consistent_colors.
  static constexpr const char* kKeys[7] = {"base",        "lightSurface",  "lightOnSurface",
                                           "darkSurface", "darkOnSurface", "lightLabel",
                                           "darkLabel"};
  // Normalising before the lookup lets different spellings of one JID share an entry.
  std::string text = normalized_identifier(identifier.toStdString(), normalize_as_jid);
  auto key = std::make_pair(std::move(text), normalize_as_jid);
  auto found = cache_.find(key);
  if (found == cache_.end()) {
    // The text is already normalised, hence false. It must be read before the key is moved into
    // the cache.
    ColorSet set = consistent_colors(key.first, false);
    found = cache_.emplace(std::move(key), std::move(set)).first;
  }
  QVariantMap map;
  for (std::size_t i = 0; i < 7; ++i)
    map.insert(kKeys[i], QString::fromStdString(found->second[i]));
  return map;
}

}  // namespace tessarin::gui
