/*
 * Builds, fills and reads one libdbus message, converting between its iterators and Value trees.
 * Writing takes two passes: append() runs validate() over every argument and only then lets
 * append_value() recurse through them, so a malformed value is refused while the message is still
 * untouched. Reading mirrors this, with args() handing an iterator to read_all(), which calls
 * read_value() for each element and is called back for the contents of arrays, structures and
 * dictionary entries. The factories check names first and pass the new message through adopt(),
 * where a null from libdbus becomes an error. Each Message holds one reference, dropped in its
 * destructor.
 */
#include "tessarin_data/dbus/message.hpp"

#include <dbus/dbus.h>

#include <cstring>
#include <memory>

#include "base/utf8.hpp"

namespace tessarin_data::dbus {
namespace {

// Shared by adopt(), append() and set_destination(): their input is checked beforehand, so a
// libdbus failure after that is reported as lack of memory.
constexpr const char* kOutOfMemory = "out of memory building a D-Bus message";

// libdbus gives null for a header field that is not set, and building a std::string from null is
// undefined, so absence becomes an empty string.
std::string text_or_empty(const char* text) {
  return text ? std::string(text) : std::string();
}

// Strings that libdbus allocates for the caller must go back through dbus_free, not delete or
// free.
struct FreeDbus {
  void operator()(char* p) const { dbus_free(p); }
};

// The NUL check matters because text reaches libdbus through c_str(): "a\0b" would silently arrive
// as "a".
bool valid_text(const std::string& text) {
  return text.find('\0') == std::string::npos && base::is_valid_utf8(text);
}

// Accepts exactly one type, however nested: "s" and "a{sv}" pass, "ss" does not. The text check
// comes first because the libdbus validator reads only up to the first NUL.
bool single_complete_type(const std::string& signature) {
  return valid_text(signature) && dbus_signature_validate_single(signature.c_str(), nullptr);
}

// Checks that a value can be written as it claims to be, before anything is written, so
// that libdbus never meets malformed input (its checks abort the process).
base::Result<void> validate(const Value& value) {
  // Containers recurse into their contents, so one bad string deep inside fails the whole value.
  // Numbers and booleans match no branch and pass, as all their values can be written.
  return std::visit(
      [](const auto& v) -> base::Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!valid_text(v)) return base::fail("D-Bus text is not valid UTF-8 without NUL");
        } else if constexpr (std::is_same_v<T, ObjectPath>) {
          if (!valid_text(v.value) || !dbus_validate_path(v.value.c_str(), nullptr)) {
            return base::fail("invalid D-Bus object path: " + v.value);
          }
        } else if constexpr (std::is_same_v<T, Signature>) {
          if (!valid_text(v.value) || !dbus_signature_validate(v.value.c_str(), nullptr)) {
            return base::fail("invalid D-Bus signature: " + v.value);
          }
        } else if constexpr (std::is_same_v<T, Array>) {
          // Checked even when there are no items, since the signature is written for an empty
          // array too.
          if (!single_complete_type(v.element_signature)) {
            return base::fail("invalid D-Bus array element signature: " + v.element_signature);
          }
          for (const auto& item : v.items) {
            // The signatures must match exactly, with no numeric widening: an int32 item ("i") in
            // an array of "u" is refused.
            if (item.signature() != v.element_signature) {
              return base::fail("D-Bus array of '" + v.element_signature + "' holds a '" +
                                item.signature() + "'");
            }
            if (auto r = validate(item); !r) return r;
          }
        } else if constexpr (std::is_same_v<T, Dict>) {
          // The size test guards the [0] access and limits the key to one type code. So "s" is
          // accepted as a key, while "as" fails on its length and "v" because a variant is not a
          // basic type.
          if (v.key_signature.size() != 1 || !dbus_type_is_basic(v.key_signature[0]) ||
              !single_complete_type(v.value_signature)) {
            return base::fail("invalid D-Bus dictionary signature: a{" + v.key_signature +
                              v.value_signature + "}");
          }
          for (const auto& entry : v.entries) {
            if (entry.key.signature() != v.key_signature ||
                entry.value.signature() != v.value_signature) {
              return base::fail("D-Bus dictionary entry does not match a{" + v.key_signature +
                                v.value_signature + "}");
            }
            if (auto r = validate(entry.key); !r) return r;
            if (auto r = validate(entry.value); !r) return r;
          }
        } else if constexpr (std::is_same_v<T, Struct>) {
          // D-Bus has no empty structure; "()" is not a valid signature.
          if (v.fields.empty()) return base::fail("empty D-Bus structure");
          for (const auto& field : v.fields) {
            if (auto r = validate(field); !r) return r;
          }
        } else if constexpr (std::is_same_v<T, Variant>) {
          // append_value() dereferences this pointer without a test of its own, so a null must be
          // stopped here.
          if (!v.value) return base::fail("empty D-Bus variant");
          return validate(*v.value);
        }
        return base::ok();
      },
      value.storage());
}

// libdbus takes the address of the value. For text that means the address of a char pointer, hence
// the local p; the characters are copied into the message during the call.
template <class T>
bool append_basic(DBusMessageIter* iter, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    // A D-Bus boolean is passed as a 32-bit dbus_bool_t. Passing the address of a one-byte C++
    // bool would make libdbus read past it.
    dbus_bool_t b = v ? TRUE : FALSE;
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_BOOLEAN, &b);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const char* p = v.c_str();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &p);
  } else if constexpr (std::is_same_v<T, ObjectPath>) {
    const char* p = v.value.c_str();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_OBJECT_PATH, &p);
  } else if constexpr (std::is_same_v<T, Signature>) {
    const char* p = v.value.c_str();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_SIGNATURE, &p);
  } else {
    // Only the fixed-size numbers get here, and their C++ types have the width libdbus expects for
    // the code from type_code().
    return dbus_message_iter_append_basic(iter, type_code<T>(), &v);
  }
}

bool append_value(DBusMessageIter* iter, const Value& value);

// Opens a container, fills it with `fill`, and closes it; abandons it when filling fails.
template <class Fill>
bool append_container(DBusMessageIter* iter, int type, const char* signature, Fill fill) {
  DBusMessageIter sub;
  // The signature describes the contents and is needed for arrays and variants; for structures and
  // dictionary entries libdbus requires null. Until sub is closed or abandoned, the parent
  // iterator must not be appended to.
  if (!dbus_message_iter_open_container(iter, type, signature, &sub)) return false;
  if (!fill(&sub)) {
    dbus_message_iter_abandon_container(iter, &sub);
    return false;
  }
  return dbus_message_iter_close_container(iter, &sub);
}

bool append_all(DBusMessageIter* iter, const std::vector<Value>& values) {
  for (const auto& v : values) {
    if (!append_value(iter, v)) return false;
  }
  return true;
}

bool append_value(DBusMessageIter* iter, const Value& value) {
  return std::visit(
      [iter](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Array>) {
          return append_container(iter, DBUS_TYPE_ARRAY, v.element_signature.c_str(),
                                  [&](DBusMessageIter* sub) { return append_all(sub, v.items); });
        } else if constexpr (std::is_same_v<T, Dict>) {
          // On the wire a dictionary is an array of entries, so the element signature is the entry
          // type in braces: key "s" and value "v" give "{sv}". Each entry is then a container of
          // its own inside that array.
          const std::string entry_sig = "{" + v.key_signature + v.value_signature + "}";
          return append_container(
              iter, DBUS_TYPE_ARRAY, entry_sig.c_str(), [&](DBusMessageIter* sub) {
                for (const auto& e : v.entries) {
                  if (!append_container(
                          sub, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* entry) {
                            return append_value(entry, e.key) && append_value(entry, e.value);
                          })) {
                    return false;
                  }
                }
                return true;
              });
        } else if constexpr (std::is_same_v<T, Struct>) {
          return append_container(iter, DBUS_TYPE_STRUCT, nullptr,
                                  [&](DBusMessageIter* sub) { return append_all(sub, v.fields); });
        } else if constexpr (std::is_same_v<T, Variant>) {
          // Named so that the buffer behind c_str() lives through the whole append_container()
          // call.
          const std::string sig = v.value->signature();
          return append_container(iter, DBUS_TYPE_VARIANT, sig.c_str(), [&](DBusMessageIter* sub) {
            return append_value(sub, *v.value);
          });
        } else {
          return append_basic(iter, v);
        }
      },
      value.storage());
}

// Gives the signature of the element under the iterator, not of the whole message. The unique_ptr
// frees the libdbus copy once the text is taken.
std::string iter_signature(DBusMessageIter* iter) {
  std::unique_ptr<char, FreeDbus> sig(dbus_message_iter_get_signature(iter));
  return text_or_empty(sig.get());
}

// T must be exactly as wide as the type under the iterator, because libdbus writes that many bytes
// into v. For text, T is a pointer into the message's own memory, so callers copy it at once.
template <class T>
T read_basic(DBusMessageIter* iter) {
  T v{};
  dbus_message_iter_get_basic(iter, &v);
  return v;
}

base::Result<Value> read_value(DBusMessageIter* iter);

// Reads from the iterator's position to the end of its container, or of the message at top level.
// An empty container gives an empty vector, and the first failing element ends the read with its
// error.
base::Result<std::vector<Value>> read_all(DBusMessageIter* iter) {
  std::vector<Value> values;
  while (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_INVALID) {
    auto v = read_value(iter);
    if (!v) return std::move(v).error();
    values.push_back(std::move(*v));
    dbus_message_iter_next(iter);
  }
  return values;
}

// Splits the signature by position, so it works for an empty dictionary too. For "a{sa{sv}}", nine
// characters long, the key is "s" at index 2 and the value is the 9 - 4 = 5 characters from index
// 3, "a{sv}".
base::Result<Value> read_dict(DBusMessageIter* iter, const std::string& signature) {
  // signature is "a{" key value "}"; the key is one basic type code.
  Dict dict{signature.substr(2, 1), signature.substr(3, signature.size() - 4), {}};
  DBusMessageIter entries;
  dbus_message_iter_recurse(iter, &entries);
  while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    // The entry is read like any small container; a well-formed one yields the key, then the
    // value.
    auto kv = read_all(&entry);
    if (!kv) return std::move(kv).error();
    if (kv->size() != 2) return base::fail("malformed D-Bus dictionary entry");
    dict.entries.push_back(DictEntry{std::move((*kv)[0]), std::move((*kv)[1])});
    dbus_message_iter_next(&entries);
  }
  return Value(std::move(dict));
}

base::Result<Value> read_value(DBusMessageIter* iter) {
  switch (dbus_message_iter_get_arg_type(iter)) {
    case DBUS_TYPE_BYTE:
      return Value(read_basic<std::uint8_t>(iter));
    case DBUS_TYPE_BOOLEAN:
      // Read at the full 32-bit width of dbus_bool_t and then narrowed to bool.
      return Value(read_basic<dbus_bool_t>(iter) != 0);
    case DBUS_TYPE_INT16:
      return Value(read_basic<std::int16_t>(iter));
    case DBUS_TYPE_UINT16:
      return Value(read_basic<std::uint16_t>(iter));
    case DBUS_TYPE_INT32:
      return Value(read_basic<std::int32_t>(iter));
    case DBUS_TYPE_UINT32:
      return Value(read_basic<std::uint32_t>(iter));
    case DBUS_TYPE_INT64:
      return Value(read_basic<std::int64_t>(iter));
    case DBUS_TYPE_UINT64:
      return Value(read_basic<std::uint64_t>(iter));
    case DBUS_TYPE_DOUBLE:
      return Value(read_basic<double>(iter));
    case DBUS_TYPE_STRING:
      return Value(std::string(read_basic<const char*>(iter)));
    case DBUS_TYPE_OBJECT_PATH:
      return Value(ObjectPath{read_basic<const char*>(iter)});
    case DBUS_TYPE_SIGNATURE:
      return Value(Signature{read_basic<const char*>(iter)});
    case DBUS_TYPE_ARRAY: {
      // Taken from the iterator and not from the items, so an empty array keeps its type: "as"
      // becomes element signature "s".
      const std::string sig = iter_signature(iter);
      // Dictionaries share the array type code and are told apart by their element type alone.
      // This has to come before the generic path, as read_value() has no case for a bare
      // dictionary entry.
      if (dbus_message_iter_get_element_type(iter) == DBUS_TYPE_DICT_ENTRY) {
        return read_dict(iter, sig);
      }
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      auto items = read_all(&sub);
      if (!items) return std::move(items).error();
      return Value(Array{sig.substr(1), std::move(*items)});
    }
    case DBUS_TYPE_STRUCT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      auto fields = read_all(&sub);
      if (!fields) return std::move(fields).error();
      return Value(Struct{std::move(*fields)});
    }
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      auto inner = read_value(&sub);
      if (!inner) return inner;
      return Value::variant(std::move(*inner));
    }
    default:
      // Reached for types that Value cannot hold, such as a Unix file descriptor ("h").
      return base::fail("unsupported D-Bus argument type '" + iter_signature(iter) + "'");
  }
}

bool valid_name(const std::string& name, dbus_bool_t (*check)(const char*, DBusError*)) {
  return valid_text(name) && check(name.c_str(), nullptr);
}

}  // namespace

base::Result<Message> Message::method_call(std::string_view destination, std::string_view path,
                                           std::string_view interface, std::string_view member) {
  // The views need not end in NUL, which the C functions rely on, so each is copied into a string
  // first.
  const std::string dest(destination), p(path), iface(interface), m(member);
  // Destination and interface are optional and are checked only when given; empty ones are passed
  // to libdbus as null. Path and member are mandatory.
  if ((!dest.empty() && !valid_name(dest, dbus_validate_bus_name)) ||
      !valid_name(p, dbus_validate_path) ||
      (!iface.empty() && !valid_name(iface, dbus_validate_interface)) ||
      !valid_name(m, dbus_validate_member)) {
    return base::fail("invalid D-Bus method call " + dest + " " + p + " " + iface + "." + m);
  }
  DBusMessage* raw =
      dbus_message_new_method_call(dest.empty() ? nullptr : dest.c_str(), p.c_str(),
                                   iface.empty() ? nullptr : iface.c_str(), m.c_str());
  return adopt(raw);
}

base::Result<Message> Message::signal(std::string_view path, std::string_view interface,
                                      std::string_view member) {
  const std::string p(path), iface(interface), m(member);
  // Unlike a method call, a signal must have an interface, so an empty one is refused.
  if (!valid_name(p, dbus_validate_path) || !valid_name(iface, dbus_validate_interface) ||
      !valid_name(m, dbus_validate_member)) {
    return base::fail("invalid D-Bus signal " + p + " " + iface + "." + m);
  }
  return adopt(dbus_message_new_signal(p.c_str(), iface.c_str(), m.c_str()));
}

// libdbus takes the reply serial and the destination from the call, which is how the caller's bus
// connection pairs the two.
base::Result<Message> Message::method_return(const Message& call) {
  return adopt(dbus_message_new_method_return(call.raw_));
}

base::Result<Message> Message::error(const Message& call, std::string_view name,
                                     std::string_view text) {
  const std::string n(name), t(text);
  if (!valid_name(n, dbus_validate_error_name) || !valid_text(t)) {
    return base::fail("invalid D-Bus error " + n);
  }
  return adopt(dbus_message_new_error(call.raw_, n.c_str(), t.c_str()));
}

base::Result<Message> Message::adopt(DBusMessage* raw) {
  if (!raw) return base::fail(kOutOfMemory);
  return Message(raw);
}

// Shares the libdbus message by adding a reference; nothing is duplicated. append() or
// set_destination() through one copy therefore shows in the other.
Message::Message(const Message& other) : raw_(dbus_message_ref(other.raw_)) {}

Message::Message(Message&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

// The parameter is already a copy or a moved-in message, so swapping is enough: the old message is
// released when other goes out of scope, and self-assignment works.
Message& Message::operator=(Message other) noexcept {
  std::swap(raw_, other.raw_);
  return *this;
}

Message::~Message() {
  // Null after a move, when there is no reference left to drop.
  if (raw_) dbus_message_unref(raw_);
}

base::Result<void> Message::append(const std::vector<Value>& args) {
  // All arguments are checked before the first is written: with a good text followed by a bad
  // path, not even the text is appended.
  for (const auto& arg : args) {
    if (auto r = validate(arg); !r) return r;
  }
  DBusMessageIter iter;
  dbus_message_iter_init_append(raw_, &iter);
  if (!append_all(&iter, args)) return base::fail(kOutOfMemory);
  return base::ok();
}

base::Result<std::vector<Value>> Message::args() const {
  DBusMessageIter iter;
  // False here means the message has no arguments, which is a valid, empty result.
  if (!dbus_message_iter_init(raw_, &iter)) return std::vector<Value>{};
  return read_all(&iter);
}

Message::Kind Message::kind() const {
  switch (dbus_message_get_type(raw_)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
      return Kind::MethodCall;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
      return Kind::MethodReturn;
    case DBUS_MESSAGE_TYPE_ERROR:
      return Kind::Error;
    case DBUS_MESSAGE_TYPE_SIGNAL:
      return Kind::Signal;
    // Message types unknown to this code map to Other, so callers can ignore them.
    default:
      return Kind::Other;
  }
}

// Filled in by the bus on delivery, so a message built here and not sent has an empty sender.
std::string Message::sender() const {
  return text_or_empty(dbus_message_get_sender(raw_));
}
std::string Message::destination() const {
  return text_or_empty(dbus_message_get_destination(raw_));
}
std::string Message::path() const {
  return text_or_empty(dbus_message_get_path(raw_));
}
std::string Message::interface() const {
  return text_or_empty(dbus_message_get_interface(raw_));
}
std::string Message::member() const {
  return text_or_empty(dbus_message_get_member(raw_));
}
std::string Message::error_name() const {
  return text_or_empty(dbus_message_get_error_name(raw_));
}
std::string Message::signature() const {
  return text_or_empty(dbus_message_get_signature(raw_));
}

base::Result<void> Message::set_destination(std::string_view destination) {
  const std::string dest(destination);
  if (!valid_name(dest, dbus_validate_bus_name)) {
    return base::fail("invalid D-Bus bus name " + dest);
  }
  // Replaces an earlier destination. libdbus copies the name, so the local string may go away
  // afterwards.
  if (!dbus_message_set_destination(raw_, dest.c_str())) {
    return base::fail(kOutOfMemory);
  }
  return base::ok();
}

}  // namespace tessarin_data::dbus
