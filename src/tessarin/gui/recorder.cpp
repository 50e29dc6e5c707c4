/*
 * Records audio to a file on a capture thread and mirrors its progress in properties. Both start
 * calls end in start_capture, which checks the path, clears the old state and launches the thread;
 * the thread's events come back through the actor to apply. A set handle_ means a capture is still
 * under way: stop and clearOutput only raise its shared flags, and apply releases it when a
 * closing event arrives. Until then a new start is ignored.
 */
#include "tessarin/gui/recorder.hpp"

#include <algorithm>
#include <utility>

#include "tessarin_core/paths.hpp"

namespace tessarin::gui {

namespace {

QString path_text(const std::filesystem::path& path) {
  // Invalid UTF-8 is replaced on the way.
  return QString::fromUtf8(path.string().c_str(), static_cast<int>(path.string().size()));
}

}  // namespace

TessarinRecorder::TessarinRecorder(QObject* parent) : actor::ConnectedModel(parent) {}

TessarinRecorder::~TessarinRecorder() {
  if (handle_) {
    // Cancel is raised before stop, so that a thread which notices stop can already see that the
    // recording is unwanted. clearOutput keeps the same order.
    handle_->cancel->store(true);
    handle_->stop->store(true);
  }
}

void TessarinRecorder::reinit(const actor::SharedActors&, rt::Executor gui) {
  actor_ = actor::start_model_actor(this, std::move(gui));
  set_ready(true);
}

void TessarinRecorder::start() {
  start_capture(recorder::generate_recording_path());
}

void TessarinRecorder::startRecording(const QString& output_file) {
  if (output_file.isEmpty()) {
    start_capture(recorder::generate_recording_path());
    return;
  }
  QString text = output_file;
  if (text.startsWith(QLatin1String("file://"))) text = text.mid(7);
  start_capture(std::filesystem::path(text.toStdString()));
}

void TessarinRecorder::start_capture(const std::filesystem::path& path) {
  if (handle_) return;
  if (!actor_) {
    set_error(QStringLiteral("Audio recorder is not ready"));
    return;
  }
  // These checks come before anything is deleted or reset, so a refused start leaves the previous
  // recording and its state as they were.
  if (!tessarin_core::paths::is_outgoing_audio_cache_file(path)) {
    set_error(QStringLiteral("Recording path must be inside Tessarin's audio cache"));
    return;
  }
  // Starting anew discards the earlier recording, whose path is about to be overwritten.
  if (!output_file_.isEmpty()) recorder::delete_recording(output_file_.toStdString());
  reset();
  output_file_ = path_text(path);
  emit outputFileChanged();
  recording_ = true;
  emit recordingChanged();
  set_error(QString());
  handle_ = recorder::RecordingHandle::create();
  // The callback holds a copy of the actor's address and not this object, so the capture thread
  // never touches the members directly.
  rt::Addr<ModelActor> actor = *actor_;
  recorder::start_capture_thread(
      {.path = path,
       .stop = handle_->stop,
       .cancel = handle_->cancel,
       .post = [actor](recorder::RecorderEvent event) {
         actor.do_send(actor::ModelMessage<recorder::RecorderEvent>{std::move(event)});
       }});
}

void TessarinRecorder::stop() {
  // Only asks for the end; the recording property stays true until apply handles the closing
  // event.
  if (handle_) handle_->stop->store(true);
}

void TessarinRecorder::clearOutput() {
  ready_to_send_ = false;
  emit readyToSendChanged();
  // With a capture running, the file path and remaining state are left for apply to clear when the
  // closing event comes. Without one, the file is deleted right here.
  if (handle_) {
    handle_->cancel->store(true);
    handle_->stop->store(true);
    return;
  }
  recorder::delete_recording(output_file_.toStdString());
  output_file_.clear();
  emit outputFileChanged();
  reset();
}

void TessarinRecorder::apply(recorder::RecorderEvent event) {
  if (const auto* update = std::get_if<recorder::LevelUpdate>(&event)) {
    // Drops level reports that arrive once recording has ended, which would otherwise move the
    // meter again.
    if (!recording_) return;
    // Keeps the level between 0 and 1: 1.3 becomes 1.0 and -0.2 becomes 0.
    level_ = std::clamp(update->level, 0.0F, 1.0F);
    emit levelChanged();
    auto duration = static_cast<qlonglong>(update->duration_ms);
    if (duration != duration_) {
      duration_ = duration;
      emit durationChanged();
    }
  } else if (auto* finished = std::get_if<recorder::RecordingFinished>(&event)) {
    // Released before the signals, so a slot reacting to them can start the next recording. The
    // duration is kept, and recordingReady comes last, when the path and the ready flag are
    // already in place.
    handle_.reset();
    recording_ = false;
    level_ = 0.0F;
    emit recordingChanged();
    emit levelChanged();
    output_file_ = QString::fromStdString(finished->path);
    ready_to_send_ = true;
    emit outputFileChanged();
    emit readyToSendChanged();
    emit recordingReady();
  } else {
    handle_.reset();
    output_file_.clear();
    emit outputFileChanged();
    reset();
    // Any other closing event resets the same way but sets no error text. The message is set after
    // the cleanup, so listeners see it with the state already cleared.
    if (const auto* failed = std::get_if<recorder::RecordingFailed>(&event)) {
      set_error(QString::fromStdString(failed->message));
    }
  }
}

// All four fields change before the first signal, so no listener sees a half-reset state. The
// handle, the output path and the error text are left to the callers.
void TessarinRecorder::reset() {
  duration_ = 0;
  recording_ = false;
  ready_to_send_ = false;
  level_ = 0.0F;
  emit recordingChanged();
  emit durationChanged();
  emit readyToSendChanged();
  emit levelChanged();
}

void TessarinRecorder::set_error(const QString& text) {
  if (text == error_string_) return;
  error_string_ = text;
  emit errorStringChanged();
}

void TessarinRecorder::write_output_file(const QString& value) {
  output_file_ = value;
  emit outputFileChanged();
}

// Changes the property only; it neither starts nor stops a capture.
void TessarinRecorder::write_recording(bool value) {
  recording_ = value;
  emit recordingChanged();
}

void TessarinRecorder::write_duration(qlonglong value) {
  duration_ = value;
  emit durationChanged();
}

void TessarinRecorder::write_ready_to_send(bool value) {
  ready_to_send_ = value;
  emit readyToSendChanged();
}

void TessarinRecorder::write_level(float value) {
  level_ = value;
  emit levelChanged();
}

// Signals even for an unchanged text, where set_error stays quiet.
void TessarinRecorder::write_error_string(const QString& value) {
  error_string_ = value;
  emit errorStringChanged();
}

}  // namespace tessarin::gui
