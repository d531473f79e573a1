// Windows backend of the rights check: the process token is a member of
// the built-in Administrators group (an elevated process).
#include <windows.h>

#include "diag/log.h"
#include "platform/privileges.h"

namespace
{

constexpr BYTE ADMINISTRATORS_SUB_AUTHORITIES = 2;

} // namespace

bool process_has_network_admin_rights()
{
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt_authority, ADMINISTRATORS_SUB_AUTHORITIES,
                                  SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &administrators)) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "AllocateAndInitializeSid failed: %u",
                    static_cast<unsigned>(GetLastError()));
        return false;
    }
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member)) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "CheckTokenMembership failed: %u",
                    static_cast<unsigned>(GetLastError()));
        member = FALSE;
    }
    FreeSid(administrators);
    return member != FALSE;
}
