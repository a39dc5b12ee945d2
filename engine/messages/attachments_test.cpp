#include "engine/messages/attachments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnik::messages {
namespace {

// Every kind, and the orders that decide between two: a sticker before its image type, an audio
// type before a film type (an audio UTI that names MPEG-4 is still audio), a location before the
// vCard it is written as, and a voice message before other audio.
TEST(AttachmentKind, FromStickerFlagTypesAndName) {
  using K = AttachmentKind;
  const std::optional<std::string> none;
  struct Case {
    bool sticker;
    std::optional<std::string> mime, uti;
    std::string name;
    K kind;
  };
  const Case cases[] = {
      {false, "image/jpeg", "public.jpeg", "IMG_0001.JPG", K::Photo},
      {false, none, "public.heic", "IMG_0001.HEIC", K::Photo},
      {false, "IMAGE/PNG", none, "shot.png", K::Photo},
      {true, "image/png", "public.png", "sticker.png", K::Sticker},
      {false, "video/quicktime", "com.apple.quicktime-movie", "IMG_0002.MOV", K::Video},
      {false, none, "public.mpeg-4", "clip.mp4", K::Video},
      {false, "audio/mp4", "public.mpeg-4", "memo.m4a", K::Audio},
      {false, none, "public.mpeg-4-audio", "memo.m4a", K::Audio},
      {false, "audio/mpeg", "public.mp3", "song.mp3", K::Audio},
      {false, "audio/x-caf", "com.apple.coreaudio-format", "Audio Message.caf", K::AudioMessage},
      {false, none, none, "Voice.CAF", K::AudioMessage},
      {false, none, none, "voice.amr", K::AudioMessage},
      {false, "text/vcard", "public.vcard", "Here.loc.vcf", K::Location},
      {false, "text/x-vlocation", none, "pin", K::Location},
      {false, "text/vcard", "public.vcard", "Ann.vcf", K::ContactCard},
      {false, none, none, "Bob.vcf", K::ContactCard},
      {false, "application/pdf", "com.adobe.pdf", "doc.pdf", K::File},
      {false, none, none, "unnamed file", K::File},
  };
  for (const Case& c : cases)
    EXPECT_EQ(attachment_kind(c.sticker, c.mime, c.uti, c.name), c.kind)
        << c.name << " " << c.mime.value_or("-") << " " << c.uti.value_or("-");
}

}  // namespace
}  // namespace tarnik::messages
