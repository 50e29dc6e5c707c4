/*
 * Checks data forms in both directions: one rich sample is parsed and compared part by part, then
 * written and parsed again. Further tests compare a form built in code with its exact XML and
 * match the error text for malformed input.
 */
#include "xmpp/xep/0004_data_forms.hpp"

#include <gtest/gtest.h>

namespace {
namespace xep_0004_data_forms_test {

using namespace xmpp::xep::data_forms;
using xmpp::Element;

// Besides ordinary fields the sample holds the edge cases: a fixed field without var, an option
// without label, a field without type that carries a foreign element, an unknown type, and a
// <reported/> with a field of its own. The "mind" field must stay last, because the round-trip
// test removes it with pop_back().
const char* kRegistrationForm =
    "<x xmlns='jabber:x:data' type='form'>"
    "<title>Sign up</title>"
    "<instructions>Fill in the fields.</instructions>"
    "<instructions>Then submit.</instructions>"
    "<field type='hidden' var='FORM_TYPE'><value>jabber:iq:register</value></field>"
    "<field type='fixed'><value>About you</value></field>"
    "<field type='text-single' var='username' label='User'><required/>"
    "<desc>Your name here</desc></field>"
    "<field type='text-private' var='password'><required/></field>"
    "<field type='list-single' var='color' label='Colour'><value>b</value>"
    "<option label='Red'><value>r</value></option><option><value>b</value></option></field>"
    "<field var='ocr' label='Letters'><media xmlns='urn:xmpp:media-element' height='80'>"
    "<uri type='image/png'>cid:sha1+abc@bob.xmpp.org</uri></media></field>"
    "<field type='jid-multi' var='friends'><value>a@x</value><value>b@x</value></field>"
    "<field type='telepathy' var='mind'/>"
    "<reported><field var='ignored'/></reported>"
    "</x>";

TEST(DataForm, ParsesEveryPart) {
  // value() is taken directly because the sample is well-formed XML; only the form parser is under
  // test.
  auto form = DataForm::parse(Element::parse(kRegistrationForm).value());
  ASSERT_TRUE(form.has_value()) << form.error().to_string();
  EXPECT_EQ(form->type, FormType::Form);
  EXPECT_EQ(form->title, "Sign up");
  EXPECT_EQ(form->instructions, (std::vector<std::string>{"Fill in the fields.", "Then submit."}));
  EXPECT_EQ(form->form_type(), "jabber:iq:register");
  ASSERT_EQ(form->fields.size(), 8u);  // the reported fields are not fields of the form

  // Fetched by index, as a field without var cannot be found by name. Index 0 is FORM_TYPE.
  const auto& fixed = form->fields[1];
  EXPECT_EQ(fixed.var, std::nullopt);
  EXPECT_EQ(fixed.type, FieldType::Fixed);

  const Field* user = form->field("username");
  // An assertion that stops the test, since the lines below dereference the pointer.
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->label, "User");
  EXPECT_TRUE(user->required);
  EXPECT_EQ(user->desc, "Your name here");
  EXPECT_TRUE(user->values.empty());

  const Field* color = form->field("color");
  EXPECT_EQ(color->type, FieldType::ListSingle);
  // Only the <value/> directly under the field counts here; "r" and "b" inside the options must
  // not be added to it.
  EXPECT_EQ(color->values, std::vector<std::string>{"b"});
  EXPECT_EQ(color->options, (std::vector<Option>{{"Red", "r"}, {std::nullopt, "b"}}));

  const Field* ocr = form->field("ocr");
  EXPECT_EQ(ocr->type, FieldType::TextSingle);  // no type attribute
  ASSERT_EQ(ocr->payloads.size(), 1u);
  EXPECT_EQ(ocr->payloads[0].child_text("uri", "urn:xmpp:media-element"),
            "cid:sha1+abc@bob.xmpp.org");

  EXPECT_EQ(form->field("friends")->values, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(form->field("mind")->type, FieldType::TextSingle);  // unknown type
  EXPECT_EQ(form->field("nothing"), nullptr);
}

// Goes through text and not just through elements, so serialising and reading the XML are covered
// as well. The comparison takes in each member of the form, payloads included.
TEST(DataForm, WrittenFormReadsBackTheSame) {
  auto form = DataForm::parse(Element::parse(kRegistrationForm).value()).value();
  form.fields.pop_back();  // the unknown type is written as text-single
  auto again = DataForm::parse(Element::parse(form.to_element().to_string()).value());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, form);
}

// Compares the whole string, so it also fixes the order of output: var before type, and FORM_TYPE
// as the first field.
TEST(DataForm, BuildsASubmission) {
  auto form = DataForm::with_form_type(FormType::Submit,
                                       "http://jabber.org/protocol/pubsub#publish-options");
  // Members not named here keep their defaults, which is why the expected XML has no label, desc
  // or required.
  form.fields.push_back({.var = "pushModule", .type = FieldType::TextSingle, .values = {"fcm"}});
  EXPECT_EQ(form.to_element().to_string(),
            "<x xmlns=\"jabber:x:data\" type=\"submit\">"
            "<field var=\"FORM_TYPE\" type=\"hidden\">"
            "<value>http://jabber.org/protocol/pubsub#publish-options</value></field>"
            "<field var=\"pushModule\" type=\"text-single\"><value>fcm</value></field></x>");
  EXPECT_EQ(form.form_type(), "http://jabber.org/protocol/pubsub#publish-options");

  // form_type() is empty in two different ways: first there is no FORM_TYPE field at all, then
  // there is one without a value.
  DataForm without;
  EXPECT_EQ(without.form_type(), std::nullopt);
  without.fields.push_back({.var = "FORM_TYPE", .type = FieldType::Hidden});
  EXPECT_EQ(without.form_type(), std::nullopt);  // no value
}

// The cases follow the order of the checks in parse(): wrong namespace, missing type, unknown
// type, and last an error that has to come up from parse_field(). The first has a valid type, so
// only its namespace can be the cause.
TEST(DataForm, RefusesMalformedForms) {
  struct {
    const char* xml;
    const char* message;
  } const cases[] = {
      {"<x xmlns='jabber:x:oob' type='form'/>", "not a data form: <x> in jabber:x:oob"},
      {"<x xmlns='jabber:x:data'/>", "data form has no type"},
      {"<x xmlns='jabber:x:data' type='draft'/>", "unknown data form type: draft"},
      {"<x xmlns='jabber:x:data' type='form'><field var='f' type='list-single'>"
       "<option label='no value'/></field></x>",
       "data form option has no value"},
  };
  for (const auto& c : cases) {
    auto form = DataForm::parse(Element::parse(c.xml).value());
    // Shows the XML of the case that was wrongly accepted, and ends the test there because the
    // next line needs an error to read.
    ASSERT_FALSE(form.has_value()) << c.xml;
    EXPECT_EQ(form.error().message(), c.message);
  }
}

}  // namespace xep_0004_data_forms_test
}  // namespace
