// The HTTP side of API users: the login handler of the web server and the
// internal authorization service that the web server asks about every token.
//
// Login (POST /api/v1/login): a body of Content-Type exactly
// "application/json" is read as {"Username": ..., "Password": ...}; any other
// body must be a multipart form with the values "Username" and "Password".
// A body that cannot be read so answers 400 "Invalid Request"; a failed login
// 401 "Authentication Failed"; a login 200 with the JSON AuthResponse
// (users/users.h) holding the token and role.
//
// Authorization (GET /auth, headers "Authorization: Bearer <token>" and
// "Public-Key: <key>"): a missing header answers 401 with its error text; a
// key that no user has (or whose secret cannot be decrypted) 400 with the
// JSON error "Secret Key Not Found"; an empty token 401 "Not Authorized"; a
// token that fails the checks of users/token.h, or that was issued to another
// user than the key's, 400 "Invalid Token"; a good token 200 with
// valid-token true and the token's role. JSON answers carry Content-Type
// "application/json".
//
// Nothing here ends the process or logs a password, token or secret.
//
// Thread use: the handlers may run on many threads at once.
#pragma once

#include "helpers/cpp_httplib.h"

#include <functional>
#include <string>

#include "helpers/error.h"

namespace users {

// The token of the Authorization header and the key of the Public-Key
// header: the second word of the value split at single blanks, or the whole
// value when it has no blank. A missing header fails with "missing
// Authorization Header" or "missing Public-Key Header".
tu::Result<std::string> ExtractJWTToken(const httplib::Request& req);
tu::Result<std::string> ExtractPublicKey(const httplib::Request& req);

// POST /api/v1/login.
void ApiAuth(const httplib::Request& req, httplib::Response& res);
// GET /auth.
void Authorize(const httplib::Request& req, httplib::Response& res);

// Adds GET /auth to `server` and serves on host:port until server.stop().
// Port 0 takes any free port; `on_listening`, when given, gets the port once
// the socket listens (before the first request is served). Returns success
// after a stop, "error starting internal Auth Web Service, <cause>" when it
// cannot listen or serving fails.
tu::Status AuthRouter(httplib::Server& server, const std::string& host = "127.0.0.1", int port = 80,
                      const std::function<void(int port)>& on_listening = {});

}  // namespace users
