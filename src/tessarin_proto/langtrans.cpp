/*
 * Turns stored translations into the elements that carry them. Languages go through one reduction
 * before they are written, so differently spelled tags such as "PT-br" and "pt_BR" end up the
 * same.
 */
#include "tessarin_proto/langtrans.hpp"

#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"

namespace tessarin_proto::langtrans {

namespace xep = xmpp::xep::langtrans;

std::string reduce_language(std::string_view lang) {
  std::string_view trimmed = base::trim_white_space(lang);
  // Without a separator the whole text is kept; a leading one, as in "-x", leaves nothing.
  return tessarin_core::format::to_lower(trimmed.substr(0, trimmed.find_first_of("-_")));
}

xep::Translation descriptor(const tessarin_core::models::MessageTranslation& t) {
  xep::Translation out{reduce_language(t.lang), std::nullopt, std::nullopt, std::nullopt};
  // Tested after the reduction, so a source of blanks or "-x" counts as absent too.
  if (auto source = reduce_language(t.source_lang); !source.empty()) out.source_lang = source;
  if (!t.engine.empty()) out.engine = t.engine;
  if (t.reviewed) out.reviewed = true;
  return out;
}

xmpp::Element serialize_fastened(std::string target_id,
                                 const tessarin_core::models::MessageTranslation& t) {
  return xep::ApplyTo{std::move(target_id), xep::LangTrans{{descriptor(t)}}, xep::External{"body"}}
      .to_element();
}

xmpp::Element serialize_fasten_shell(std::string target_id) {
  return xep::ApplyToShell{std::move(target_id), true}.to_element();
}

}  // namespace tessarin_proto::langtrans
