#include "tools/ctl/ctl_usage.h"

#include <cstdarg>
#include <cstdio>

#include "tools/ctl/ctl_config.h"

namespace
{

void say(const char *kind, const char *format, va_list args)
{
    char text[CTL_LINE_SIZE];
    vsnprintf(text, sizeof text, format, args);
    fprintf(stderr, "%s: %s%s\n", CTL_TOOL_NAME, kind, text);
}

} // namespace

void ctl_usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    say("", format, args);
    va_end(args);
}

void ctl_warning(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    say("warning: ", format, args);
    va_end(args);
}

void ctl_hint(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    say("hint: ", format, args);
    va_end(args);
}
