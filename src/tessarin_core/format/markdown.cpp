#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "tessarin_core/format.hpp"
#include "tessarin_core/format/html_escape.hpp"

namespace tessarin_core::format {
namespace {

// Raw HTML is written out literally, so its escaped form is put in its place.
constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE;

cmark_syntax_extension* strikethrough() {
  // The library registers its extensions in a global table without a lock.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  return cmark_find_syntax_extension("strikethrough");
}

// Turns raw HTML (blocks and inline) into text, so that it is shown rather than interpreted.
void escape_raw_html(cmark_node* document) {
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(document),
                                                               &cmark_iter_free);
  for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const auto type = cmark_node_get_type(node);
    if (event != CMARK_EVENT_ENTER ||
        (type != CMARK_NODE_HTML_BLOCK && type != CMARK_NODE_HTML_INLINE)) {
      continue;
    }
    const char* literal = cmark_node_get_literal(node);
    std::string escaped;
    append_escaped_html(escaped, literal ? literal : "", false);
    cmark_node_set_literal(node, escaped.c_str());
  }
}

}  // namespace

std::string render_markdown(std::string_view text) {
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(kOptions),
                                                                     &cmark_parser_free);
  cmark_parser_attach_syntax_extension(parser.get(), strikethrough());
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
      cmark_parser_finish(parser.get()), &cmark_node_free);
  escape_raw_html(document.get());
  std::unique_ptr<char, decltype(&std::free)> html(
      cmark_render_html(document.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get())),
      &std::free);
  return std::string(html.get());
}

}  // namespace tessarin_core::format
