/*
 * Gives QML names for the integers that pages compare and pass around. Each class is a QObject
 * without data of its own: reading a property goes through the meta-object to a private getter,
 * which returns a number fixed at compile time. Seven of the classes return literals written here,
 * and the rest cast an enumerator from tessarin_core, so only the latter follow a change in the
 * core without an edit. The objects share no state, and no call has to come before another.
 */
#pragma once

// The enumerations as QML singletons of module "Tessarin" 1.0: each member a constant int
// property, in the order the pages know them. Where a core enum exists, a member's value is the
// position of the like-named member there, so models hand core values to QML unchanged (in
// SendStatus, Processing comes third but is 4). Module tessarin::gui::enum_singletons.

#include <QObject>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/network.hpp"

// The classes are at global scope: QML and the meta-object know them by their bare names
// ("PageModeEnum").
class PageModeEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Splash READ member0 CONSTANT)
  Q_PROPERTY(int Login READ member1 CONSTANT)
  Q_PROPERTY(int AuthProgress READ member2 CONSTANT)
  Q_PROPERTY(int Main READ member3 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // The getters can stay private because the code moc generates for Q_OBJECT belongs to the class.
  // CONSTANT tells QML that no change signal exists, so a getter must return the same number for
  // the whole life of its object.
  int member0() const { return 0; }
  int member1() const { return 1; }
  int member2() const { return 2; }
  int member3() const { return 3; }
};

// The suffix of memberN only counts the properties; the value comes from the core enumerator. A
// new status needs both a Q_PROPERTY line and a getter, and READ must name the matching one: two
// swapped getters still compile and hand QML the wrong numbers.
class PushStatusEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Ok READ member0 CONSTANT)
  Q_PROPERTY(int NoEndpoint READ member1 CONSTANT)
  Q_PROPERTY(int NotConnected READ member2 CONSTANT)
  Q_PROPERTY(int ServerUnsupported READ member3 CONSTANT)
  Q_PROPERTY(int Rejected READ member4 CONSTANT)
  Q_PROPERTY(int Unanswered READ member5 CONSTANT)
  Q_PROPERTY(int CleanupPending READ member6 CONSTANT)
  Q_PROPERTY(int DistributorFailed READ member7 CONSTANT)
  Q_PROPERTY(int NoDistributor READ member8 CONSTANT)
  Q_PROPERTY(int DisableFailed READ member9 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // The cast turns the enumerator into the plain number that an int property carries. Renumbering
  // the core enum reaches QML with the next build, while renaming or removing an enumerator stops
  // the build here.
  int member0() const { return static_cast<int>(tessarin_core::enums::PushStatus::Ok); }
  int member1() const { return static_cast<int>(tessarin_core::enums::PushStatus::NoEndpoint); }
  int member2() const { return static_cast<int>(tessarin_core::enums::PushStatus::NotConnected); }
  int member3() const {
    return static_cast<int>(tessarin_core::enums::PushStatus::ServerUnsupported);
  }
  int member4() const { return static_cast<int>(tessarin_core::enums::PushStatus::Rejected); }
  int member5() const { return static_cast<int>(tessarin_core::enums::PushStatus::Unanswered); }
  int member6() const { return static_cast<int>(tessarin_core::enums::PushStatus::CleanupPending); }
  int member7() const {
    return static_cast<int>(tessarin_core::enums::PushStatus::DistributorFailed);
  }
  int member8() const { return static_cast<int>(tessarin_core::enums::PushStatus::NoDistributor); }
  int member9() const { return static_cast<int>(tessarin_core::enums::PushStatus::DisableFailed); }
};

// None and Unknown are separate members, so a QML test for one does not catch the other. Unknown
// is not the last property either, as PubSub follows it, so a range check that treats it as the
// upper end would be wrong.
class XmppUriActionEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int None READ member0 CONSTANT)
  Q_PROPERTY(int Message READ member1 CONSTANT)
  Q_PROPERTY(int Roster READ member2 CONSTANT)
  Q_PROPERTY(int Remove READ member3 CONSTANT)
  Q_PROPERTY(int Subscribe READ member4 CONSTANT)
  Q_PROPERTY(int Unsubscribe READ member5 CONSTANT)
  Q_PROPERTY(int Join READ member6 CONSTANT)
  Q_PROPERTY(int Unknown READ member7 CONSTANT)
  Q_PROPERTY(int PubSub READ member8 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // Each property name is repeated in its enumerator, which makes a pair easy to check by eye:
  // Q_PROPERTY None reads member0, and member0 casts XmppUriAction::None.
  int member0() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::None); }
  int member1() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::Message); }
  int member2() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::Roster); }
  int member3() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::Remove); }
  int member4() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::Subscribe); }
  int member5() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::Unsubscribe); }
  int member6() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::Join); }
  int member7() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::Unknown); }
  int member8() const { return static_cast<int>(tessarin_core::enums::XmppUriAction::PubSub); }
};

// The values are literals with no core enumerator behind them, so the compiler cannot notice when
// C++ code that produces a section number disagrees. Change a number here only together with the
// code that produces or stores it.
class DirectorySectionEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Contacts READ member0 CONSTANT)
  Q_PROPERTY(int Groups READ member1 CONSTANT)
  Q_PROPERTY(int Services READ member2 CONSTANT)
  Q_PROPERTY(int Channels READ member3 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // The numbers run from 0 without gaps in the order of the properties, so Contacts is 0 and
  // Channels is 3. Inserting a section in the middle would shift the meaning of the numbers after
  // it; appending one leaves them alone.
  int member0() const { return 0; }
  int member1() const { return 1; }
  int member2() const { return 2; }
  int member3() const { return 3; }
};

// Compare these phases for equality, not by size, because the order is no scale of progress. A
// test such as phase >= Connected (2) would also accept Offline (3) and Suspended (4).
class ConnectionPhaseEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Disconnected READ member0 CONSTANT)
  Q_PROPERTY(int Connecting READ member1 CONSTANT)
  Q_PROPERTY(int Connected READ member2 CONSTANT)
  Q_PROPERTY(int Offline READ member3 CONSTANT)
  Q_PROPERTY(int Suspended READ member4 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // Zero is Disconnected, so an integer that starts at 0 and was never assigned reads as that
  // phase and not as an unknown one.
  int member0() const { return 0; }
  int member1() const { return 1; }
  int member2() const { return 2; }
  int member3() const { return 3; }
  int member4() const { return 4; }
};

// Several names recur in MediaDownloadTypeEnum (Image, Video, Audio, Document, Sticker, Contact),
// which has a numbering of its own. A number from one enumeration must be translated by name
// before it is compared with the other.
class MessageTypeEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Unknown READ member0 CONSTANT)
  Q_PROPERTY(int Text READ member1 CONSTANT)
  Q_PROPERTY(int ViewOnce READ member2 CONSTANT)
  Q_PROPERTY(int Image READ member3 CONSTANT)
  Q_PROPERTY(int ImageGallery READ member4 CONSTANT)
  Q_PROPERTY(int Video READ member5 CONSTANT)
  Q_PROPERTY(int Voice READ member6 CONSTANT)
  Q_PROPERTY(int Audio READ member7 CONSTANT)
  Q_PROPERTY(int Document READ member8 CONSTANT)
  Q_PROPERTY(int Contact READ member9 CONSTANT)
  Q_PROPERTY(int Sticker READ member10 CONSTANT)
  Q_PROPERTY(int LinkPreview READ member11 CONSTANT)
  Q_PROPERTY(int RosterShare READ member12 CONSTANT)
  Q_PROPERTY(int Location READ member13 CONSTANT)
  Q_PROPERTY(int LiveLocation READ member14 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // Location and LiveLocation, like Image and ImageGallery, are distinct values, so QML that
  // treats such a pair alike has to test for both members.
  int member0() const { return static_cast<int>(tessarin_core::enums::MessageType::Unknown); }
  int member1() const { return static_cast<int>(tessarin_core::enums::MessageType::Text); }
  int member2() const { return static_cast<int>(tessarin_core::enums::MessageType::ViewOnce); }
  int member3() const { return static_cast<int>(tessarin_core::enums::MessageType::Image); }
  int member4() const { return static_cast<int>(tessarin_core::enums::MessageType::ImageGallery); }
  int member5() const { return static_cast<int>(tessarin_core::enums::MessageType::Video); }
  int member6() const { return static_cast<int>(tessarin_core::enums::MessageType::Voice); }
  int member7() const { return static_cast<int>(tessarin_core::enums::MessageType::Audio); }
  int member8() const { return static_cast<int>(tessarin_core::enums::MessageType::Document); }
  int member9() const { return static_cast<int>(tessarin_core::enums::MessageType::Contact); }
  int member10() const { return static_cast<int>(tessarin_core::enums::MessageType::Sticker); }
  int member11() const { return static_cast<int>(tessarin_core::enums::MessageType::LinkPreview); }
  int member12() const { return static_cast<int>(tessarin_core::enums::MessageType::RosterShare); }
  int member13() const { return static_cast<int>(tessarin_core::enums::MessageType::Location); }
  int member14() const { return static_cast<int>(tessarin_core::enums::MessageType::LiveLocation); }
};

// Here the getter suffix and the value visibly part ways. Replacing the casts with 0, 1, 2 and so
// on would look equivalent but would give Processing the wrong number, and QML comparisons with a
// model's status would then fail without any error.
class SendStatusEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int None READ member0 CONSTANT)
  Q_PROPERTY(int Queued READ member1 CONSTANT)
  Q_PROPERTY(int Processing READ member2 CONSTANT)
  Q_PROPERTY(int Pending READ member3 CONSTANT)
  Q_PROPERTY(int Failed READ member4 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return static_cast<int>(tessarin_core::enums::SendStatus::None); }
  int member1() const { return static_cast<int>(tessarin_core::enums::SendStatus::Queued); }
  int member2() const { return static_cast<int>(tessarin_core::enums::SendStatus::Processing); }
  int member3() const { return static_cast<int>(tessarin_core::enums::SendStatus::Pending); }
  int member4() const { return static_cast<int>(tessarin_core::enums::SendStatus::Failed); }
};

// In the last property Read is the name and READ the moc keyword; they differ only in case, and
// moc tells them apart. None also exists in SendStatusEnum, but each None belongs to its own
// enumeration, so a status should be compared with the singleton it came from.
class ReadReceiptEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int None READ member0 CONSTANT)
  Q_PROPERTY(int Sent READ member1 CONSTANT)
  Q_PROPERTY(int Delivered READ member2 CONSTANT)
  Q_PROPERTY(int Read READ member3 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return static_cast<int>(tessarin_core::enums::ReadReceipt::None); }
  int member1() const { return static_cast<int>(tessarin_core::enums::ReadReceipt::Sent); }
  int member2() const { return static_cast<int>(tessarin_core::enums::ReadReceipt::Delivered); }
  int member3() const { return static_cast<int>(tessarin_core::enums::ReadReceipt::Read); }
};

// Shares Online, Away, Dnd and Xa with AvailabilityEnum, but that one has neither Unknown nor
// Offline. The two are cast from different core enums, so a value is carried from one to the other
// by name and not by copying the number.
class PresenceStatusEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Unknown READ member0 CONSTANT)
  Q_PROPERTY(int Online READ member1 CONSTANT)
  Q_PROPERTY(int Offline READ member2 CONSTANT)
  Q_PROPERTY(int Away READ member3 CONSTANT)
  Q_PROPERTY(int Dnd READ member4 CONSTANT)
  Q_PROPERTY(int Xa READ member5 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // Unknown and Offline are separate members, so a page that wants to treat a contact without
  // known presence as offline has to check both.
  int member0() const { return static_cast<int>(tessarin_core::enums::PresenceStatus::Unknown); }
  int member1() const { return static_cast<int>(tessarin_core::enums::PresenceStatus::Online); }
  int member2() const { return static_cast<int>(tessarin_core::enums::PresenceStatus::Offline); }
  int member3() const { return static_cast<int>(tessarin_core::enums::PresenceStatus::Away); }
  int member4() const { return static_cast<int>(tessarin_core::enums::PresenceStatus::Dnd); }
  int member5() const { return static_cast<int>(tessarin_core::enums::PresenceStatus::Xa); }
};

// Covers one more case than a yes or no: EncryptedTimeMismatch and DecryptionError are members
// beside Encrypted. Testing for equality with Encrypted therefore leaves both of them out.
class MessageEncryptionStateEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Unknown READ member0 CONSTANT)
  Q_PROPERTY(int Plaintext READ member1 CONSTANT)
  Q_PROPERTY(int Encrypted READ member2 CONSTANT)
  Q_PROPERTY(int DecryptionError READ member3 CONSTANT)
  Q_PROPERTY(int EncryptedTimeMismatch READ member4 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // Plaintext and Unknown also occur in the chat-level enumerations below, cast or numbered
  // separately there. Plaintext is the second property here but the first in
  // ChatEncryptionModeEnum.
  int member0() const {
    return static_cast<int>(tessarin_core::enums::MessageEncryptionState::Unknown);
  }
  int member1() const {
    return static_cast<int>(tessarin_core::enums::MessageEncryptionState::Plaintext);
  }
  int member2() const {
    return static_cast<int>(tessarin_core::enums::MessageEncryptionState::Encrypted);
  }
  int member3() const {
    return static_cast<int>(tessarin_core::enums::MessageEncryptionState::DecryptionError);
  }
  int member4() const {
    return static_cast<int>(tessarin_core::enums::MessageEncryptionState::EncryptedTimeMismatch);
  }
};

// OMEMO appears as two members, so a check for an encrypted chat must name both Omemo2 and
// OmemoLegacy or compare against Plaintext; testing one of them misses the other.
class ChatEncryptionModeEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Plaintext READ member0 CONSTANT)
  Q_PROPERTY(int Omemo2 READ member1 CONSTANT)
  Q_PROPERTY(int OmemoLegacy READ member2 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const {
    return static_cast<int>(tessarin_core::enums::ChatEncryptionMode::Plaintext);
  }
  int member1() const { return static_cast<int>(tessarin_core::enums::ChatEncryptionMode::Omemo2); }
  int member2() const {
    return static_cast<int>(tessarin_core::enums::ChatEncryptionMode::OmemoLegacy);
  }
};

// Always and Never occur again in ChatTranslationModeEnum, where Inherit comes before them. A
// number stored for one setting must not be read through the other singleton.
class NotificationSettingEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Always READ member0 CONSTANT)
  Q_PROPERTY(int OnMention READ member1 CONSTANT)
  Q_PROPERTY(int Never READ member2 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const {
    return static_cast<int>(tessarin_core::enums::NotificationSetting::Always);
  }
  int member1() const {
    return static_cast<int>(tessarin_core::enums::NotificationSetting::OnMention);
  }
  int member2() const { return static_cast<int>(tessarin_core::enums::NotificationSetting::Never); }
};

// The values are literals, so they have to be kept equal by hand to what the C++ side reports.
// Truthiness is no substitute for a comparison: Disabled (1) and Error (3) are as truthy in QML as
// Active (2).
class ChatEncryptionStateEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Unknown READ member0 CONSTANT)
  Q_PROPERTY(int Disabled READ member1 CONSTANT)
  Q_PROPERTY(int Active READ member2 CONSTANT)
  Q_PROPERTY(int Error READ member3 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return 0; }
  int member1() const { return 1; }
  int member2() const { return 2; }
  int member3() const { return 3; }
};

// Holds no member for an unknown or offline state, unlike PresenceStatusEnum, so a presence with
// either of those values has no counterpart here and needs a decision by the caller.
class AvailabilityEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Online READ member0 CONSTANT)
  Q_PROPERTY(int Away READ member1 CONSTANT)
  Q_PROPERTY(int Dnd READ member2 CONSTANT)
  Q_PROPERTY(int Xa READ member3 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return static_cast<int>(tessarin_core::enums::Availability::Online); }
  int member1() const { return static_cast<int>(tessarin_core::enums::Availability::Away); }
  int member2() const { return static_cast<int>(tessarin_core::enums::Availability::Dnd); }
  int member3() const { return static_cast<int>(tessarin_core::enums::Availability::Xa); }
};

// The source is tessarin_core::network and not the enums namespace, which is why this header also
// includes network.hpp. Unknown is a member apart from Offline and PotentiallyMetered, so code
// that limits traffic has to decide on it explicitly.
class NetworkKindEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Unknown READ member0 CONSTANT)
  Q_PROPERTY(int Offline READ member1 CONSTANT)
  Q_PROPERTY(int Unmetered READ member2 CONSTANT)
  Q_PROPERTY(int PotentiallyMetered READ member3 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return static_cast<int>(tessarin_core::network::NetworkKind::Unknown); }
  int member1() const { return static_cast<int>(tessarin_core::network::NetworkKind::Offline); }
  int member2() const { return static_cast<int>(tessarin_core::network::NetworkKind::Unmetered); }
  int member3() const {
    return static_cast<int>(tessarin_core::network::NetworkKind::PotentiallyMetered);
  }
};

// Starts at 1, unlike the other literal enumerations here, so 0 matches no member. An integer that
// was never assigned thus compares unequal to all six instead of passing for Image.
class MediaDownloadTypeEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Image READ member0 CONSTANT)
  Q_PROPERTY(int Video READ member1 CONSTANT)
  Q_PROPERTY(int Audio READ member2 CONSTANT)
  Q_PROPERTY(int Document READ member3 CONSTANT)
  Q_PROPERTY(int Sticker READ member4 CONSTANT)
  Q_PROPERTY(int Contact READ member5 CONSTANT)

 public:
  using QObject::QObject;

 private:
  // The getter suffix is one less than the value: member0 returns 1 and member5 returns 6.
  // Aligning the two by habit would shift each type to its neighbour's number.
  int member0() const { return 1; }
  int member1() const { return 2; }
  int member2() const { return 3; }
  int member3() const { return 4; }
  int member4() const { return 5; }
  int member5() const { return 6; }
};

// Push is 0, so an unassigned integer reads as Push. As the numbers are literals, C++ code that
// hands a mode to QML has to use the same three.
class ConnectivityModeEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Push READ member0 CONSTANT)
  Q_PROPERTY(int Polling READ member1 CONSTANT)
  Q_PROPERTY(int AlwaysConnected READ member2 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return 0; }
  int member1() const { return 1; }
  int member2() const { return 2; }
};

// Both members are cast from the core, so this singleton follows a renumbering there and needs an
// edit only when a member is added, renamed or removed.
class LocationAudienceEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Everyone READ member0 CONSTANT)
  Q_PROPERTY(int Selected READ member1 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return static_cast<int>(tessarin_core::enums::LocationAudience::Everyone); }
  int member1() const { return static_cast<int>(tessarin_core::enums::LocationAudience::Selected); }
};

// With Original at 0 and Preferred at 1, QML can use the value as a condition, but that would
// break if a third way of display were added; comparing by name would not.
class TranslationDisplayEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Original READ member0 CONSTANT)
  Q_PROPERTY(int Preferred READ member1 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return 0; }
  int member1() const { return 1; }
};

// Inherit is a value of its own, so Always and Never together do not cover the setting. A reader
// that gets Inherit has to look up the mode elsewhere before acting on it.
class ChatTranslationModeEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Inherit READ member0 CONSTANT)
  Q_PROPERTY(int Always READ member1 CONSTANT)
  Q_PROPERTY(int Never READ member2 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const {
    return static_cast<int>(tessarin_core::enums::ChatTranslationMode::Inherit);
  }
  int member1() const {
    return static_cast<int>(tessarin_core::enums::ChatTranslationMode::Always);
  }
  int member2() const { return static_cast<int>(tessarin_core::enums::ChatTranslationMode::Never); }
};

// Default is an ordinary member with its own number, not a mark for a missing setting.
class OmemoTrustModeEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Default READ member0 CONSTANT)
  Q_PROPERTY(int Strict READ member1 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return static_cast<int>(tessarin_core::enums::OmemoTrustMode::Default); }
  int member1() const { return static_cast<int>(tessarin_core::enums::OmemoTrustMode::Strict); }
};

// AutomaticallyTrusted and Verified are kept apart, so comparing with one of them does not answer
// for the other. NeedsReview and Rejected are likewise two different answers, and a plain negative
// test would merge them.
class OmemoDeviceTrustEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int AutomaticallyTrusted READ member0 CONSTANT)
  Q_PROPERTY(int NeedsReview READ member1 CONSTANT)
  Q_PROPERTY(int Verified READ member2 CONSTANT)
  Q_PROPERTY(int Rejected READ member3 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const {
    return static_cast<int>(tessarin_core::enums::OmemoDeviceTrust::AutomaticallyTrusted);
  }
  int member1() const {
    return static_cast<int>(tessarin_core::enums::OmemoDeviceTrust::NeedsReview);
  }
  int member2() const { return static_cast<int>(tessarin_core::enums::OmemoDeviceTrust::Verified); }
  int member3() const { return static_cast<int>(tessarin_core::enums::OmemoDeviceTrust::Rejected); }
};

// Three separate origins share this enumeration, so a test for anything other than Manual covers
// both OwnDeviceClaim and ContactClaim.
class OmemoTrustSourceEnum : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Manual READ member0 CONSTANT)
  Q_PROPERTY(int OwnDeviceClaim READ member1 CONSTANT)
  Q_PROPERTY(int ContactClaim READ member2 CONSTANT)

 public:
  using QObject::QObject;

 private:
  int member0() const { return static_cast<int>(tessarin_core::enums::OmemoTrustSource::Manual); }
  int member1() const {
    return static_cast<int>(tessarin_core::enums::OmemoTrustSource::OwnDeviceClaim);
  }
  int member2() const {
    return static_cast<int>(tessarin_core::enums::OmemoTrustSource::ContactClaim);
  }
};
