// The preview of the first link in the text being composed: fetched through the command actor,
// shown above the composer, and attached to the next text message. Only the answer for the
// link still being composed is applied, so a slow answer for an older link changes nothing.

#include <QMetaObject>
#include <QPointer>

#include "tessarin/gui/chat_view.hpp"
#include "tessarin_core/qvariant.hpp"
#include "tessarin_proto/link_preview.hpp"

namespace chat_view = tessarin::gui::chat_view;
namespace models = tessarin_core::models;

void TessarinChatView::emit_link_preview_state() {
  models::LinkPreviewFetchPayload payload{.url = link_preview_url_};
  if (!link_preview_url_.empty()) {
    if (link_preview_loading_) {
      payload.loading = true;
    } else if (pending_link_preview_) {
      payload.success = true;
      payload.about = pending_link_preview_->about;
      payload.title = pending_link_preview_->title;
      payload.description = pending_link_preview_->description;
      payload.thumbnail = pending_link_preview_->image.value_or("");
    }
  }
  emit linkPreviewFetched(tessarin_core::qvariant::to_map(payload));
}

void TessarinChatView::fetchLinkPreview(const QString& text) {
  if (closing()) return;
  auto urls = tessarin_proto::link_preview::extract_https_urls(text.toStdString(), 1);
  if (urls.empty()) {
    link_preview_url_.clear();
    link_preview_loading_ = false;
    pending_link_preview_.reset();
  } else if (urls.front().str() != link_preview_url_) {
    link_preview_url_ = urls.front().str();
    link_preview_loading_ = true;
    pending_link_preview_.reset();
    ask(chat_view::messages::FetchLinkPreviewRequested{.url = link_preview_url_});
  }
  emit_link_preview_state();
}

void TessarinChatView::dismissLinkPreview() {
  QPointer<TessarinChatView> self(this);
  // Served on a later turn of the event loop, never inside the step that called it.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self || self->link_preview_url_.empty()) return;
        self->link_preview_loading_ = false;
        self->link_preview_url_.clear();
        self->pending_link_preview_.reset();
        self->emit_link_preview_state();
      },
      Qt::QueuedConnection);
}

void TessarinChatView::apply_link_preview(const models::LinkPreviewFetchPayload& payload) {
  if (payload.url != link_preview_url_) return;
  link_preview_loading_ = false;
  if (payload.success) {
    pending_link_preview_ = models::LinkMetadata{
        .about = payload.about,
        .title = payload.title,
        .description = payload.description,
        .image = payload.thumbnail.empty() ? std::nullopt : std::optional(payload.thumbnail)};
  }
  emit_link_preview_state();
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::FetchLinkPreviewRequested>,
                                models::LinkPreviewFetchPayload reply) {
  apply_link_preview(reply);
}
