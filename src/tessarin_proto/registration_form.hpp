#pragma once

// The in-band registration form (XEP-0077) as the user interface shows it, whether the server
// sent a data form or the legacy fixed elements. Part of tessarin_proto::registration.

#include <optional>
#include <string>
#include <vector>

namespace tessarin_proto::registration {

// The shape the server used; it decides the shape of the submission.
enum class IbrFormMode { Legacy, DataForm };

enum class IbrFieldType {
  TextSingle,
  // A password-like field.
  TextPrivate,
  Hidden,
  ListSingle,
  // A text shown, not entered.
  Fixed,
  // Shows a CAPTCHA image and takes the answer as text.
  CaptchaImage,
};

// One choice of a list field.
struct IbrFieldOption {
  std::string value;
  std::string label;

  bool operator==(const IbrFieldOption&) const = default;
};

struct IbrFormField {
  // The key of the submitted pair.
  std::string var;
  std::string label;
  IbrFieldType field_type = IbrFieldType::TextSingle;
  bool required = false;
  // The current value; empty when there is none.
  std::string value;
  std::vector<IbrFieldOption> options;
  // For a CAPTCHA field: an http(s) or data: address, or the unresolved cid: reference.
  std::optional<std::string> captcha_url;

  bool operator==(const IbrFormField&) const = default;
};

struct IbrFormData {
  // The server domain the form came from.
  std::string server;
  std::optional<std::string> instructions;
  std::vector<IbrFormField> fields;
  IbrFormMode form_mode = IbrFormMode::Legacy;
  // Set when the form is shown again after the server rejected a submission.
  std::optional<std::string> retry_error;

  bool operator==(const IbrFormData&) const = default;
};

}  // namespace tessarin_proto::registration
