// The card's media directory (on its media disk), where uploads from the
// web front end land, and the folder in it that holds the uploads of a
// login whose password is public. Nothing on the card takes a file from
// that folder: no firmware package, key table or settings profile is read
// there, and no file of it is copied to a slave; the operator sees and
// deletes its files beside the others (the version plug-in's "Media Files").
#pragma once

namespace kd {

inline constexpr const char *kMediaDir = "/media/hd0/media";
inline constexpr const char *kPublicUploadDir = "/media/hd0/media/public";

} // namespace kd
