#pragma once

// Seven colours per identifier, the same on every device and run: the XEP-0392 (Consistent
// Color Generation) colour in its HSLuv form as the base, and from it a surface colour with its
// text colour and a label colour for the light and the dark theme. The QML singleton
// `ConsistentColors`. Module tessarin::gui::consistent_colors.

#include <QObject>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessarin::gui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// In the order base, lightSurface, lightOnSurface, darkSurface, darkOnSurface, lightLabel,
// darkLabel; each "#rrggbb" in lower case.
using ColorSet = std::array<std::string, 7>;

// The colours of `identifier`; with `normalize_as_jid`, an identifier that parses as a JID is
// taken in its canonical form first.
ColorSet consistent_colors(std::string_view identifier, bool normalize_as_jid);

// The XEP-0392 hue of a (normalised) identifier in degrees: the first two bytes of its SHA-1,
// little-endian, scaled from 65536 to a full circle.
double identifier_hue(std::string_view text);

// The pieces of the computation, pure functions.
Rgb desaturate(Rgb color, double amount);
Rgb with_lightness(Rgb color, double lightness);
// The surface and the text colour on it.
std::pair<Rgb, Rgb> washout(Rgb color, bool dark);

class ConsistentColors : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The map with "base", "lightSurface", "lightOnSurface", "darkSurface", "darkOnSurface",
  // "lightLabel" and "darkLabel". Results are kept for the life of the object.
  Q_INVOKABLE QVariantMap colors(const QString& identifier, bool normalize_as_jid);

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, bool>& key) const {
      return std::hash<std::string>()(key.first) ^ static_cast<std::size_t>(key.second);
    }
  };
  std::unordered_map<std::pair<std::string, bool>, ColorSet, KeyHash> cache_;
};

}  // namespace tessarin::gui
