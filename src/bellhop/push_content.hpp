#pragma once
// The two JSON forms bellhop speaks.
//
// Input, one alert push as the push inbox hands it to the app: a JSON object in
// UTF-8 of at most platform::maximumPushPayloadBytes, read the way the system
// reads a remote notification:
//   aps.alert        text: the body; object: "title", "subtitle", "body" texts
//   aps.category     the category identifier
//   aps["thread-id"] the thread identifier
//   aps.sound        present (any value): the default sound
//   every other top-level key whose value is a text, a boolean or a number goes
//   to the user info under its name (integers within 64 bits as integers, other
//   numbers as doubles); objects, arrays and null there are left out.
// A member of "aps" of another type than the one above is ignored.
//
// Output, the content to show: one JSON object
//   {"title", "subtitle", "body", "categoryIdentifier", "threadIdentifier": text,
//    "sound": "default" (only when the content has a sound),
//    "userInfo": {key: text | boolean | integer | double}}
// which contentFromJSON reads back exactly (the app reads bellhop's answer with it).

#include <string>
#include <string_view>

#include "notification_support/user_notifications.hpp"
#include "platform/error.hpp"

namespace velthor::bellhop {

using notification_support::NotificationContent;

enum class BellhopPayloadErrorCode {
    tooLarge,      // more than maximumPushPayloadBytes
    notJSON,       // not one JSON value in UTF-8
    notObject,     // JSON, but not an object
    invalidField,  // a content field of the output form has the wrong type
};

class BellhopPayloadError : public platform::PlatformError<BellhopPayloadErrorCode> {
public:
    explicit BellhopPayloadError(BellhopPayloadErrorCode code);
};

// The content of an alert push. Throws BellhopPayloadError.
NotificationContent contentOfPush(std::string_view payloadJSON);

// The output form of a content, and back. contentFromJSON throws BellhopPayloadError.
std::string contentJSON(const NotificationContent& content);
NotificationContent contentFromJSON(std::string_view json);

}  // namespace velthor::bellhop
