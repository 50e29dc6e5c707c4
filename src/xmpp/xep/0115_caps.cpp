/*
 * Sorts copies of the parts of a disco answer and joins them into one string, then hashes that
 * string for the ver value. The answer itself is left untouched.
 */
#include "xmpp/xep/0115_caps.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/base64.hpp"

namespace xmpp::xep::caps {

std::string verification_string(const disco::DiscoInfo& info) {
  std::vector<std::string> identities;
  for (const auto& identity : info.identities) {
    // A missing lang or name leaves its place empty but keeps the slashes: client and pc without
    // either give "client/pc//<".
    identities.push_back(identity.category + "/" + identity.type + "/" +
                         identity.lang.value_or("") + "/" + identity.name.value_or("") + "<");
  }
  std::ranges::sort(identities);
  std::vector<std::string> features = info.features;
  std::ranges::sort(features);
  std::string out;
  for (const auto& identity : identities) out += identity;
  for (const auto& feature : features) out += feature + "<";

  // The pointers lead into info.extensions, so the forms are sorted without being copied.
  std::vector<std::pair<std::string, const data_forms::DataForm*>> forms;
  for (const auto& form : info.extensions) {
    forms.emplace_back(std::string(form.form_type().value_or("")), &form);
  }
  // Compares the form types alone, not the addresses paired with them.
  std::ranges::sort(forms, {}, &decltype(forms)::value_type::first);
  // A form of type "urn:x" whose field "os" has the values "b" and "a" adds "urn:x<os<a<b<".
  for (const auto& [form_type, form] : forms) {
    out += form_type + "<";
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    for (const auto& field : form->fields) {
      // Its value already opens the form's part, so it is not repeated among the fields.
      if (field.var == data_forms::kFormTypeVar) continue;
      std::vector<std::string> values = field.values;
      std::ranges::sort(values);
      fields.emplace_back(field.var.value_or(""), std::move(values));
    }
    // Pairs with the same var are ordered by their values, which is why those are sorted first.
    std::ranges::sort(fields);
    for (const auto& [var, values] : fields) {
      out += var + "<";
      for (const auto& value : values) out += value + "<";
    }
  }
  return out;
}

std::string sha1_ver(const disco::DiscoInfo& info) {
  const std::string s = verification_string(info);
  unsigned char digest[SHA_DIGEST_LENGTH];
  // SHA-1 over a memory buffer has no failure path; a null result would be a broken library.
  if (SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest) == nullptr) {
    std::abort();
  }
  // The 20 raw digest bytes are encoded, not their hexadecimal text.
  return base::base64::encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Element Caps::to_element() const {
  return Element("c", std::string(kNs))
      .set_attr("hash", hash)
      .set_attr("node", node)
      .set_attr("ver", ver);
}

}  // namespace xmpp::xep::caps
