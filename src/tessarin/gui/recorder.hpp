#pragma once

// `TessarinRecorder`: records one voice message at a time from the microphone into a WAV file
// in the outgoing audio cache, shows the input level and the elapsed time while it records, and
// leaves the finished file in `outputFile` for the chat page to send. A recording that is
// cancelled, fails, is cleared or is replaced by a new one is deleted. Module
// tessarin::gui::recorder.
//
//   TessarinRecorder { id: recorder; registry: ActorRegistry }
//   recorder.start(); ...; recorder.stop()    // then recordingReady, outputFile, readyToSend
//
// The capture runs on a thread of its own (recorder/capture.hpp); it shares only its stop and
// cancel flags with this object and posts its events to the model actor.

#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>
#include <string_view>

#include "tessarin/actor/active_model.hpp"
#include "tessarin/gui/recorder/capture.hpp"

namespace tessarin::gui {

class TessarinRecorder : public actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QString outputFile READ outputFile WRITE write_output_file NOTIFY outputFileChanged)
  Q_PROPERTY(bool recording READ recording WRITE write_recording NOTIFY recordingChanged)
  Q_PROPERTY(qlonglong duration READ duration WRITE write_duration NOTIFY durationChanged)
  Q_PROPERTY(bool readyToSend READ readyToSend WRITE write_ready_to_send NOTIFY readyToSendChanged)
  Q_PROPERTY(float level READ level WRITE write_level NOTIFY levelChanged)
  Q_PROPERTY(
      QString errorString READ errorString WRITE write_error_string NOTIFY errorStringChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  explicit TessarinRecorder(QObject* parent = nullptr);
  // A capture still running is cancelled: its thread deletes the file.
  ~TessarinRecorder() override;

  Q_INVOKABLE void start();
  Q_INVOKABLE void startRecording(const QString& output_file);
  Q_INVOKABLE void stop();
  Q_INVOKABLE void clearOutput();

  QString outputFile() const { return output_file_; }
  bool recording() const { return recording_; }
  qlonglong duration() const { return duration_; }
  bool readyToSend() const { return ready_to_send_; }
  float level() const { return level_; }
  QString errorString() const { return error_string_; }

  void write_output_file(const QString& value);
  void write_recording(bool value);
  void write_duration(qlonglong value);
  void write_ready_to_send(bool value);
  void write_level(float value);
  void write_error_string(const QString& value);

  void reinit(const actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return recorder::kRecorderTarget; }

  // An event of the capture thread, on the GUI thread.
  void apply(recorder::RecorderEvent event);

 signals:
  void outputFileChanged();
  void recordingChanged();
  void durationChanged();
  void readyToSendChanged();
  void levelChanged();
  void errorStringChanged();
  void recordingReady();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  using ModelActor = actor::ConnectedModelActor<TessarinRecorder>;

  void start_capture(const std::filesystem::path& path);
  void reset();
  void set_error(const QString& text);

  std::optional<recorder::RecordingHandle> handle_;
  std::optional<rt::Addr<ModelActor>> actor_;
  QString output_file_;
  bool recording_ = false;
  qlonglong duration_ = 0;
  bool ready_to_send_ = false;
  float level_ = 0.0F;
  QString error_string_;
};

}  // namespace tessarin::gui
