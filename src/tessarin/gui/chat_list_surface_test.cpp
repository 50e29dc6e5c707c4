// The QML surface of the chat list and detail types: properties, signals and invokables in
// their meta-object order, which QML and the emitters rely on.

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>

#include <string>
#include <vector>

#include "tessarin/gui/chat_list.hpp"
#include "tessarin/gui/live_location.hpp"
#include "tessarin/gui/place_name.hpp"
#include "tessarin/gui/recorder.hpp"

namespace {
namespace chat_list_surface_test {

// The trailing underscore in signals_ is needed because Qt defines signals as a macro.
struct Surface {
  std::vector<std::string> properties;
  std::vector<std::string> signals_;
  std::vector<std::string> invokables;
};

// Counting starts at the class's own offsets, so inherited members such as objectName and
// destroyed() are left out. Names keep their meta-object order, and the tests compare whole
// vectors, so a swapped, added or missing entry fails.
Surface surface_of(const QMetaObject& meta) {
  Surface surface;
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
    surface.properties.emplace_back(meta.property(i).name());
  }
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    QMetaMethod method = meta.method(i);
    // Qt normalizes signatures: a parameter declared as const QString& appears as QString, without
    // its name. Expected strings must be written in that form.
    std::string signature = method.methodSignature().toStdString();
    if (method.methodType() == QMetaMethod::Signal) {
      // Signals come first: their index is their position.
      EXPECT_TRUE(surface.invokables.empty()) << signature;
      surface.signals_.push_back(signature);
    } else {
      // Whatever is not a signal lands here, so slots and invokable methods share one list.
      surface.invokables.push_back(signature);
    }
  }
  return surface;
}

using Names = std::vector<std::string>;

TEST(ChatModelSurfaces, ChatList) {
  // The static meta-object is enough, so no instance or connection is needed.
  Surface s = surface_of(tessarin::gui::TessarinChatList::staticMetaObject);
  EXPECT_EQ(s.properties,
            (Names{"activeChats", "directoryChats", "contactChats", "searchText",
                   "ignorePinnedState", "directorySearchText", "contactSearchText",
                   "directorySection", "serviceEntityCount", "totalUnreadCount", "currentAccount",
                   "cacheAccount", "cacheReady", "ready", "registry"}));
  // The signals follow the property order, with one for each property except registry, which has
  // none.
  EXPECT_EQ(
      s.signals_,
      (Names{"activeChatsChanged()", "directoryChatsChanged()", "contactChatsChanged()",
             "searchTextChanged()", "ignorePinnedStateChanged()", "directorySearchTextChanged()",
             "contactSearchTextChanged()", "directorySectionChanged()",
             "serviceEntityCountChanged()", "totalUnreadCountChanged()", "currentAccountChanged()",
             "cacheAccountChanged()", "cacheReadyChanged()", "readyChanged()"}));
  // A default argument would show up as an extra entry, because moc lists a shortened signature
  // for each one.
  EXPECT_EQ(s.invokables,
            (Names{"loadChatListSnapshot()", "loadCache(QString)", "refreshContacts()",
                   "refreshGroups()", "refreshChannels()", "setExcludedContacts(QString)",
                   "setNotificationSetting(QString,int)", "togglePinned(QString)",
                   "markChatRead(QString)", "markAllChatsRead()", "refreshSections()",
                   "markChannelRead(QString)"}));
}

TEST(ChatModelSurfaces, Recorder) {
  Surface s = surface_of(tessarin::gui::TessarinRecorder::staticMetaObject);
  EXPECT_EQ(s.properties, (Names{"outputFile", "recording", "duration", "readyToSend", "level",
                                 "errorString", "ready", "registry"}));
  // Between the property signals stands recordingReady(), which belongs to no property of that
  // name; moving it would shift the index of readyChanged().
  EXPECT_EQ(s.signals_, (Names{"outputFileChanged()", "recordingChanged()", "durationChanged()",
                               "readyToSendChanged()", "levelChanged()", "errorStringChanged()",
                               "recordingReady()", "readyChanged()"}));
  EXPECT_EQ(s.invokables, (Names{"start()", "startRecording(QString)", "stop()", "clearOutput()"}));
}

TEST(ChatModelSurfaces, LiveLocationAndPlaceName) {
  Surface live = surface_of(tessarin::gui::TessarinLiveLocation::staticMetaObject);
  EXPECT_EQ(live.properties, (Names{"chatId", "active", "expires", "simulated", "latitude",
                                    "longitude", "ready", "registry"}));
  // There is no signal per property: active, expires and the coordinates have none named after
  // them, and sessionChanged() is the only one left beside those for the chat id and readiness.
  EXPECT_EQ(live.signals_, (Names{"chatIdChanged()", "sessionChanged()", "readyChanged()"}));
  EXPECT_EQ(live.invokables, (Names{"refresh()"}));

  Surface place = surface_of(tessarin::gui::TessarinPlaceName::staticMetaObject);
  EXPECT_EQ(place.properties,
            (Names{"label", "primary", "secondary", "resolving", "ready", "registry"}));
  // The same pattern holds here: label, primary, secondary and resolving have no signals of their
  // own, only the common resolvedChanged().
  EXPECT_EQ(place.signals_, (Names{"resolvedChanged()", "readyChanged()"}));
  EXPECT_EQ(place.invokables,
            (Names{"resolve(double,double)", "resolveCity(double,double)", "clear()"}));
}

}  // namespace chat_list_surface_test
}  // namespace
