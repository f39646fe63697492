#pragma once
// Authorization for privileged actions, shaped after the home platform's authorization
// services: make an authorization, ask it for a right (the user sees a password prompt),
// hand it to a helper tool as a 32-byte external form, free it.
//
// On this build the prompt is simulated by the card bay: a right is granted unless the
// medium the right names carries the fault switch "authorization" with the value
// "canceled" or "denied"; the bay-wide switch "authorizationUnavailable" makes creating an
// authorization fail. Granted authorizations live as files under bay/authorizations/ while
// they exist, so the bay's privileged open tool can check an external form it is handed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace flintel::platform {

/// The opaque block that carries an authorization to another process.
using AuthorizationExternalForm = std::array<unsigned char, 32>;

/// What asking for a right came to.
enum class AuthorizationStatus {
    granted,    ///< the user authenticated
    canceled,   ///< the user dismissed the prompt
    denied,     ///< authentication failed or the right may not be granted
};

/// One authorization. Move-only; freed (and its rights given up) on destruction.
class Authorization {
public:
    /// Creates an authorization holding no rights. Absent when none can be made.
    static std::optional<Authorization> create();

    Authorization(Authorization&& other) noexcept;
    Authorization& operator=(Authorization&& other) noexcept;
    Authorization(const Authorization&) = delete;
    Authorization& operator=(const Authorization&) = delete;
    ~Authorization();

    /// Asks for one right, such as "sys.openfile.readwrite./dev/rdisk4", showing `prompt`
    /// to the user; interaction allowed, the right extended into this authorization.
    AuthorizationStatus copyRight(const std::string& right, const std::string& prompt);

    /// The 32-byte external form another process can turn back into this authorization.
    /// Absent when this authorization was freed or moved from.
    std::optional<AuthorizationExternalForm> makeExternalForm() const;

private:
    explicit Authorization(AuthorizationExternalForm handle) : handle_(handle), valid_(true) {}
    void free();

    AuthorizationExternalForm handle_{};
    bool valid_ = false;
};

/// For the privileged helper tool: whether `form` names a live authorization that holds
/// `right`. Never throws.
bool authorizationHoldsRight(const AuthorizationExternalForm& form, const std::string& right);

} // namespace flintel::platform
