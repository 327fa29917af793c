#include "users/auth_service.h"
#include "webserver/exchange.h"

namespace webserver {

// The login route hands the request to the users module, which checks the
// credentials and answers the token.
void Login(Exchange& ex) {
  users::ApiAuth(ex.req, ex.res);
}

}  // namespace webserver
