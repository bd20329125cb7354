/*
 * Turns a plain password into the stored form on the record.
 */
#include "model/records.h"

#include "util/wire_hash.h"

namespace vh::model {

void AuthUser::SetPassword(std::string_view password) {
  PasswordHashHexa = util::PasswordHashHexa(password);
}

}  // namespace vh::model
