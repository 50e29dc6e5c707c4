/*
 * Keeps the process-wide network kind and answers from it whether connecting and automatic
 * downloads are allowed. The two policy functions read the stored kind, and where needed a
 * setting, at each call, so a change of either shows in the next answer. Classifying an interface
 * is separate: it looks into sysfs and returns its result without storing it, and the kind changes
 * only through set().
 */
#include "tessarin_core/network.hpp"

#include <atomic>
#include <system_error>

#include "base/utf8.hpp"
#include "tessarin_core/settings.hpp"

namespace tessarin_core::network {

namespace {

// Single bytes, read and written from every thread; relaxed order is all they need.
std::atomic<std::uint8_t> g_network_kind{0};
std::atomic<bool> g_lomiri_connectivity_available{false};

// Whether the entry's metadata can be read; an unreadable entry counts as absent.
bool entry_exists(const std::filesystem::path& p) {
  // The error_code overload reports a failure as false, where the plain one would throw.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::string_view to_string(NetworkKind kind) {
  switch (kind) {
    case NetworkKind::Offline:
      return "Offline";
    case NetworkKind::Unmetered:
      return "Unmetered";
    case NetworkKind::PotentiallyMetered:
      return "PotentiallyMetered";
    case NetworkKind::Unknown:
      break;
  }
  return "Unknown";
}

void set(NetworkKind kind) {
  g_network_kind.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
}

NetworkKind current() {
  auto value = g_network_kind.load(std::memory_order_relaxed);
  // The range check keeps the cast within the enumerators: 2 reads as Unmetered, while 0 or 7
  // reads as Unknown.
  if (value >= 1 && value <= 3) return static_cast<NetworkKind>(value);
  return NetworkKind::Unknown;
}

bool xmpp_allowed() {
  switch (current()) {
    case NetworkKind::Offline:
      return false;
    case NetworkKind::Unmetered:
      return true;
    case NetworkKind::Unknown:
    case NetworkKind::PotentiallyMetered:
      break;
  }
  // Unknown is treated like a metered link, so with the Wi-Fi-only setting on there is no
  // connecting until set() has stored Unmetered.
  return !settings::wifi_only();
}

bool automatic_download_allowed() {
  switch (current()) {
    case NetworkKind::Unmetered:
      return true;
    case NetworkKind::PotentiallyMetered:
      return settings::automatic_file_downloads();
    case NetworkKind::Offline:
    // Unknown refuses here whatever the settings say, although xmpp_allowed may permit connecting
    // on it.
    case NetworkKind::Unknown:
      break;
  }
  return false;
}

void set_lomiri_connectivity_available(bool available) {
  g_lomiri_connectivity_available.store(available, std::memory_order_relaxed);
}

bool lomiri_connectivity_available() {
  return g_lomiri_connectivity_available.load(std::memory_order_relaxed);
}

RouteClassification classify_interface(const std::optional<std::string>& name,
                                       NetworkKind kind_without_name) {
  return classify_interface_in("/sys/class/net", name, kind_without_name);
}

RouteClassification classify_interface_in(const std::filesystem::path& sys_class_net,
                                          const std::optional<std::string>& name,
                                          NetworkKind kind_without_name) {
  // The wifi flag stays false here even when the given kind is Unmetered.
  if (!name) return {kind_without_name, std::nullopt, false};
  // A name starting with "/" would replace the directory in this join and ".." would leave it,
  // which is why usable_interface_name rules both out.
  const auto dir = sys_class_net / *name;
  bool wireless = entry_exists(dir / "wireless") || entry_exists(dir / "phy80211");
  if (wireless) return {NetworkKind::Unmetered, name, true};
  // An interface without any sysfs directory ends here too, so a doubtful one counts as
  // potentially metered.
  return {NetworkKind::PotentiallyMetered, name, false};
}

bool usable_interface_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         base::is_valid_utf8(name);
}

}  // namespace tessarin_core::network
