/*
 * Checks the form handling of registration without a server. Query XML is parsed and normalised
 * into IbrFormData, which is compared field by field, and submissions are built from hand-made
 * forms and compared with the expected stanza. Further tests cover which fields can be filled in
 * or carried over and how a stanza error becomes a message. Several tests also look into the
 * shared log capture, because ignored fields and unresolved images show up there and not as
 * errors.
 */
#include "tessarin_proto/registration.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <string>
#include <vector>

#include "rt/test_support.hpp"
#include "xmpp/xml_test_support.hpp"

namespace tessarin_proto::registration {
namespace {

using xmpp::test_support::xml;

// Broken test XML is reported as a test failure, yet an empty element is returned so that the test
// can run on. The error text is read only when the expectation fails, as a parsed element has no
// error.
xmpp::Element parse(std::string_view xml) {
  auto element = xmpp::Element::parse(xml);
  EXPECT_TRUE(element) << element.error().to_string();
  return element ? std::move(*element) : xmpp::Element();
}

// The form the server's <query/> gives, inline CAPTCHA data resolved as the form request does.
base::Result<IbrFormData> form_of(std::string_view query_xml) {
  xmpp::Element query = parse(query_xml);
  BobData bob;
  collect_bob_data(query, bob);
  auto form = normalize_form(query, "example.org");
  // A form that failed to normalise is returned untouched, so tests can check its error.
  if (form) resolve_captchas(*form, bob);
  return form;
}

constexpr std::string_view kPng = "iVBORw0KGgo=";

// Builds a form whose hidden FORM_TYPE is field 0 and whose required "ocr" field is field 1, the
// index the CAPTCHA test reads. The media goes inside the field, while extra is placed after the
// form but still inside the query, where inline image data can stand.
std::string captcha_query(std::string_view media, std::string_view extra) {
  return "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='form'>"
         "<instructions>Solve it</instructions>"
         "<field var='FORM_TYPE' type='hidden'><value>jabber:iq:register</value></field>"
         "<field var='ocr' label='Enter the text'><required/>" +
         std::string(media) + "</field></x>" + std::string(extra) + "</query>";
}

// Six fields go in and five come out, since the boolean one is ignored with a log line. The
// instructions inside the form win over the outer ones, and a field without a type counts as
// text-single.
TEST(RegistrationForm, DataFormFieldsKeepTheirOrderLabelsAndOptions) {
  auto form = form_of(
      "<query xmlns='jabber:iq:register'><instructions>outer</instructions>"
      "<x xmlns='jabber:x:data' type='form'><title>T</title><instructions>Fill in</instructions>"
      "<field var='username' type='text-single' label=''><required/><value>bob</value></field>"
      "<field var='password' type='text-private' label='Password'/>"
      "<field var='agree' type='boolean' label='Agree'/>"
      "<field var='lang' type='list-single' label='Language'><value>en</value>"
      "<option label='English'><value>en</value></option>"
      "<option label=''><value>de</value></option><option><value>fr</value></option></field>"
      "<field var='note' type='fixed'><value>Be nice</value></field>"
      "<field var='extra'/>"
      "</x></query>");
  ASSERT_TRUE(form) << form.error().to_string();
  EXPECT_EQ(form->server, "example.org");
  EXPECT_EQ(form->instructions, "Fill in");
  EXPECT_EQ(form->form_mode, IbrFormMode::DataForm);
  EXPECT_FALSE(form->retry_error);
  // The values stand for var, label, type, required, value, options and CAPTCHA address. An empty
  // or missing field label falls back to the var, as for "username" and "extra". Options differ:
  // an empty label stays empty, as for "de", and only a missing one is replaced by the value, as
  // for "fr".
  const std::vector<IbrFormField> expected{
      {"username", "username", IbrFieldType::TextSingle, true, "bob", {}, std::nullopt},
      {"password", "Password", IbrFieldType::TextPrivate, false, "", {}, std::nullopt},
      {"lang",
       "Language",
       IbrFieldType::ListSingle,
       false,
       "en",
       {{"en", "English"}, {"de", ""}, {"fr", "fr"}},
       std::nullopt},
      {"note", "note", IbrFieldType::Fixed, false, "Be nice", {}, std::nullopt},
      {"extra", "extra", IbrFieldType::TextSingle, false, "", {}, std::nullopt},
  };
  EXPECT_EQ(form->fields, expected);
  EXPECT_TRUE(base::log::LogCapture::instance().contains("ignoring unknown field type: Boolean"));
}

// The boolean case shows that the missing var is noticed even on a field whose type would
// otherwise just be ignored. The valid username before it does not save the form.
TEST(RegistrationForm, AFieldWithoutVarFailsTheWholeForm) {
  for (std::string_view field :
       {"<field type='boolean'/>", "<field type='fixed'><value>x</value></field>"}) {
    auto form = form_of(
        "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='form'>"
        "<field var='username'/>" +
        std::string(field) + "</x></query>");
    ASSERT_FALSE(form) << field;
    EXPECT_EQ(form.error().to_string(),
              "form normalization failed: form field missing var attribute");
  }
}

// Runs one "ocr" field through the possible sources of its picture. A cid address is replaced by a
// data URL when matching inline data can be read; otherwise the cid stays and the field is still a
// CAPTCHA. A field with no usable address at all becomes a plain text field.
TEST(RegistrationForm, CaptchaAddressesComeFromMediaUrisAndInlineData) {
  const std::string media_cid =
      "<media xmlns='urn:xmpp:media-element'><uri type='image/png'>cid:sha1+ab@bob.xmpp.org</uri>"
      "</media>";
  const std::string bob_png =
      "<data xmlns='urn:xmpp:bob' cid='sha1+ab@bob.xmpp.org' "
      "type='image/png' max-age='0'>" +
      std::string(kPng) + "</data>";
  // An empty url means that the field must carry no CAPTCHA address, which goes with the
  // TextSingle type.
  struct Case {
    std::string name;
    std::string media;
    std::string extra;
    IbrFieldType type;
    std::optional<std::string> url;
  };
  // In the case without a type the base64 text is split by a line break and a space. The expected
  // address holds it joined again, with application/octet-stream as the type. The two web cases
  // differ only in the https address: with it the ftp one is skipped, without it nothing is left
  // to show.
  const std::vector<Case> cases{
      {"inline data elsewhere in the query", media_cid, "<x xmlns='urn:other'>" + bob_png + "</x>",
       IbrFieldType::CaptchaImage, "data:image/png;base64," + std::string(kPng)},
      {"inline data without type", media_cid,
       "<data xmlns='urn:xmpp:bob' cid='sha1+ab@bob.xmpp.org'>iVBO\nRw0K Ggo=</data>",
       IbrFieldType::CaptchaImage, "data:application/octet-stream;base64," + std::string(kPng)},
      {"no inline data", media_cid, "", IbrFieldType::CaptchaImage, "cid:sha1+ab@bob.xmpp.org"},
      {"unreadable inline data", media_cid,
       "<data xmlns='urn:xmpp:bob' cid='sha1+ab@bob.xmpp.org'>not base64!</data>",
       IbrFieldType::CaptchaImage, "cid:sha1+ab@bob.xmpp.org"},
      {"first web address after another scheme",
       "<media xmlns='urn:xmpp:media-element'><uri>ftp://x/c.png</uri>"
       "<uri>https://x/c.png</uri></media>",
       "", IbrFieldType::CaptchaImage, "https://x/c.png"},
      {"only other schemes",
       "<media xmlns='urn:xmpp:media-element'><uri>ftp://x/c.png</uri></media>", "",
       IbrFieldType::TextSingle, std::nullopt},
  };
  for (const auto& c : cases) {
    auto form = form_of(captcha_query(c.media, c.extra));
    ASSERT_TRUE(form) << c.name;
    // Stops the test here if the count is wrong, because the next lines index field 1.
    ASSERT_EQ(form->fields.size(), 2u) << c.name;
    EXPECT_EQ(form->fields[1].field_type, c.type) << c.name;
    EXPECT_EQ(form->fields[1].captcha_url, c.url) << c.name;
  }
  // Read after all cases have run: the resolved line comes from the cases with good data, the
  // other two from the case without data and the one with unreadable data.
  const auto& log = base::log::LogCapture::instance();
  EXPECT_TRUE(log.contains("IBR: resolved inline Bob data for captcha sha1+ab@bob.xmpp.org"));
  EXPECT_TRUE(
      log.contains("IBR: no inline Bob data for sha1+ab@bob.xmpp.org; captcha unavailable"));
  EXPECT_TRUE(log.contains("IBR: inline Bob parse failed for sha1+ab@bob.xmpp.org: "));
}

// The "ocr" field is required and takes text, so it would qualify for carrying over if its type
// did not rule it out. An old answer must not be filled in beside the picture of a fresh form.
TEST(RegistrationForm, CaptchaFieldIsEnterableButNeverCarriedOver) {
  auto form = form_of(captcha_query(
      "<media xmlns='urn:xmpp:media-element'><uri>https://x/c.png</uri></media>", ""));
  ASSERT_TRUE(form);
  EXPECT_TRUE(has_enterable_fields(*form));
  EXPECT_FALSE(is_carryover("ocr", *form));
  EXPECT_FALSE(is_carryover("FORM_TYPE", *form));
}

// This is the kind of form that Session::run ends with a message instead of showing it to the
// user.
TEST(RegistrationForm, OnlyHiddenAndFixedFieldsAreNotEnterable) {
  auto form = form_of(
      "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='form'>"
      "<field var='FORM_TYPE' type='hidden'><value>jabber:iq:register</value></field>"
      "<field var='web' type='fixed'><value>Register on the web</value></field></x></query>");
  ASSERT_TRUE(form);
  EXPECT_FALSE(has_enterable_fields(*form));
}

// The server lists email, password and username, but the fields come out as username, password and
// email. The elements misc and registered produce no field. A legacy field is required even though
// the XML does not say so, and that is why its input may be carried over.
TEST(RegistrationForm, LegacyElementsBecomeRequiredFieldsInTheirListedOrder) {
  auto form = form_of(
      "<query xmlns='jabber:iq:register'><instructions>Choose</instructions>"
      "<email/><password/><misc/><username>pre</username><registered/></query>");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->form_mode, IbrFormMode::Legacy);
  EXPECT_EQ(form->instructions, "Choose");
  const std::vector<IbrFormField> expected{
      {"username", "Username", IbrFieldType::TextSingle, true, "pre", {}, std::nullopt},
      {"password", "Password", IbrFieldType::TextPrivate, true, "", {}, std::nullopt},
      {"email", "Email", IbrFieldType::TextSingle, true, "", {}, std::nullopt},
  };
  EXPECT_EQ(form->fields, expected);
  EXPECT_TRUE(is_carryover("username", *form));
  EXPECT_TRUE(is_carryover("password", *form));
  EXPECT_FALSE(is_carryover("misc", *form));

  // A query with instructions alone is a valid form with no fields, whereas a query of another
  // namespace is an error.
  auto bare =
      form_of("<query xmlns='jabber:iq:register'><instructions>Web only</instructions></query>");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->fields.empty());
  EXPECT_FALSE(has_enterable_fields(*bare));

  auto other = form_of("<query xmlns='jabber:iq:roster'/>");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "unrecognized IBR form response");
}

// The pairs decide what is sent and in which order; the form only supplies the types. So
// FORM_TYPE, which is in the form but not among the pairs, is absent from the stanza, and
// "username", given twice, is sent twice.
TEST(RegistrationSubmission, DataFormSendsThePairsInOrderWithTheFieldTypes) {
  // The name "lang" appears as a fixed field and as a list, and the list's type must be the one
  // sent. The CAPTCHA field goes out as text-single, the same type that the name "unknown" gets
  // without being in the form.
  IbrFormData form{.server = "example.org",
                   .fields = {{.var = "username"},
                              {.var = "password", .field_type = IbrFieldType::TextPrivate},
                              {.var = "ocr", .field_type = IbrFieldType::CaptchaImage},
                              {.var = "FORM_TYPE", .field_type = IbrFieldType::Hidden},
                              {.var = "lang", .field_type = IbrFieldType::Fixed},
                              {.var = "lang", .field_type = IbrFieldType::ListSingle}},
                   .form_mode = IbrFormMode::DataForm};
  auto iq = build_submission_iq(form,
                                {{"password", "x"},
                                 {"username", "y"},
                                 {"ocr", "7ab"},
                                 {"lang", ""},
                                 {"unknown", "u"},
                                 {"username", "z"}},
                                "ibr-set-1");
  // The expected text passes through the XML parser and is written out again, so both sides are
  // compared in the same notation. The empty "lang" still has its value element.
  EXPECT_EQ(iq.to_string(),
            xml("<iq xmlns='jabber:client' type='set' id='ibr-set-1'>"
                "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='submit'>"
                "<field var='password' type='text-private'><value>x</value></field>"
                "<field var='username' type='text-single'><value>y</value></field>"
                "<field var='ocr' type='text-single'><value>7ab</value></field>"
                "<field var='lang' type='list-single'><value></value></field>"
                "<field var='unknown' type='text-single'><value>u</value></field>"
                "<field var='username' type='text-single'><value>z</value></field>"
                "</x></query></iq>")
                .to_string());
}

// The form has no fields here, so the accepted names cannot come from it. Of the two passwords "x"
// and "w" the later one is sent, username comes first although it was given second, and misc is
// dropped with a log line.
TEST(RegistrationSubmission, LegacySendsKnownElementsInTheirListedOrderLastPairWinning) {
  IbrFormData form{.server = "example.org", .form_mode = IbrFormMode::Legacy};
  auto iq = build_submission_iq(
      form, {{"password", "x"}, {"username", "y"}, {"misc", "m"}, {"password", "w"}}, "ibr-set-2");
  EXPECT_EQ(iq.to_string(),
            xml("<iq xmlns='jabber:client' type='set' id='ibr-set-2'>"
                "<query xmlns='jabber:iq:register'><username>y</username><password>w</password>"
                "</query></iq>")
                .to_string());
  EXPECT_TRUE(base::log::LogCapture::instance().contains("ignoring unknown field on submit: misc"));
}

// A text from the server is preferred to the wording for the condition, but an empty text does not
// count.
TEST(RegistrationError, TextFirstThenTheCondition) {
  using C = xmpp::StanzaErrorCondition;
  struct Case {
    C condition;
    xmpp::LangTexts texts;
    std::string new_address;
    std::string message;
  };
  // In the second case the empty text is passed over and "Vergeben" is taken before "Taken". With
  // only an empty text, Conflict falls back to its own wording. Conditions without a wording show
  // their name, and Redirect adds the new address in brackets.
  const std::vector<Case> cases{
      {C::Conflict, {{"", "Taken, sorry"}}, "", "Taken, sorry"},
      {C::Conflict, {{"", ""}, {"de", "Vergeben"}, {"en", "Taken"}}, "", "Vergeben"},
      {C::Conflict, {{"", ""}}, "", "Username already taken"},
      {C::NotAcceptable, {}, "", "Please check the form and try again"},
      {C::NotAllowed, {}, "", "The server rejected this registration"},
      {C::RegistrationRequired, {}, "", "Registration is required"},
      {C::ServiceUnavailable, {}, "", "Registration error: ServiceUnavailable"},
      {C::UnexpectedRequest, {}, "", "Registration error: UnexpectedRequest"},
      {C::BadRequest, {}, "", "Registration error: BadRequest"},
      {C::Redirect, {}, "xmpp:other.example", "Registration error: Redirect(xmpp:other.example)"},
  };
  for (const auto& c : cases) {
    xmpp::StanzaError error{
        .condition = c.condition, .new_address = c.new_address, .texts = c.texts};
    EXPECT_EQ(error_message(error), c.message);
  }
}

}  // namespace
}  // namespace tessarin_proto::registration
