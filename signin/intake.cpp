/*
 * Trims a typed code and takes its upper-cased first piece as prefix; with no hyphen, the prefix
 * stays empty.
 */
#include "intake.h"

#include "base/bytes.h"

namespace quorell {

CodeIntake IntakeCode(std::string_view typed)
{
    CodeIntake code;
    code.signincode = Trim(typed);
    const std::vector<std::string> pieces = Split(code.signincode, '-');
    code.accepted = pieces.size() >= 2;
    if (code.accepted)
        code.codeprefix = UpperAscii(pieces.front());
    return code;
}

} // namespace quorell
