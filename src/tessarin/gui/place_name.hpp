#pragma once

// `TessarinPlaceName`: a readable place name for one coordinate, resolved by the command layer
// (address level with `resolve`, city level with `resolveCity`). It shows the answer of the
// latest lookup only: an answer for an older coordinate, or one that arrives after `clear`,
// changes nothing. Module tessarin::gui::place_name.

#include <QObject>
#include <QString>

#include <optional>
#include <string_view>
#include <utility>

#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/place_name.hpp"

namespace tessarin::gui {

inline constexpr std::string_view kPlaceNameTarget = "tessarin::gui::place_name";

class TessarinPlaceName : public actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QString label READ label WRITE write_label NOTIFY resolvedChanged)
  Q_PROPERTY(QString primary READ primary WRITE write_primary NOTIFY resolvedChanged)
  Q_PROPERTY(QString secondary READ secondary WRITE write_secondary NOTIFY resolvedChanged)
  Q_PROPERTY(bool resolving READ resolving WRITE write_resolving NOTIFY resolvedChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  explicit TessarinPlaceName(QObject* parent = nullptr);

  Q_INVOKABLE void resolve(double latitude, double longitude);
  Q_INVOKABLE void resolveCity(double latitude, double longitude);
  Q_INVOKABLE void clear();

  QString label() const { return label_; }
  QString primary() const { return primary_; }
  QString secondary() const { return secondary_; }
  bool resolving() const { return resolving_; }
  void write_label(const QString& value);
  void write_primary(const QString& value);
  void write_secondary(const QString& value);
  void write_resolving(bool value);

  void reinit(const actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return kPlaceNameTarget; }

  void answered(std::type_identity<tessarin_app::commands::messages::ResolvePlaceName>,
                tessarin_core::models::PlaceNamePayload reply);

 signals:
  void resolvedChanged();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  void lookup(bool city, double latitude, double longitude);

  std::optional<rt::Addr<actor::ConnectedModelActor<TessarinPlaceName>>> actor_;
  // The coordinate of the latest lookup; none before the first and after `clear`.
  std::optional<std::pair<double, double>> latest_;
  QString label_;
  QString primary_;
  QString secondary_;
  bool resolving_ = false;
};

}  // namespace tessarin::gui
