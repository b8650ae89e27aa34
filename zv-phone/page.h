#pragma once
// The upload page a phone's browser gets from the receiver: one self-contained HTML document in
// the interface language, with its style and script inline. It reads the pairing key from the
// address's fragment ("#k=..."), sends PNG and JPEG files as they are and anything else the
// browser can decode as PNG, one after another, to the plain upload route.

#include <string>
#include <string_view>

#include "zv-core/locale.h"

namespace zv::phone {

// The page in the catalogue's language.
std::string compose_upload_page(const core::Catalogue& catalogue);

}  // namespace zv::phone
