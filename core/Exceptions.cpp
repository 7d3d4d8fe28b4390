#include "core/Exceptions.h"

#include <cctype>
#include <map>

namespace Velmora
{
namespace
{
bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces whole-word template parameter names by their values: "FEMTree<Dim, Real>" with
// "Dim = 3; Real = float" becomes "FEMTree<3, float>".
std::string SubstituteTemplateArguments(const std::string &name, const std::string &withList)
{
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < withList.size())
    {
        size_t end = withList.find("; ", start);
        if (end == std::string::npos) end = withList.size();
        const std::string entry = withList.substr(start, end - start);
        const size_t eq = entry.find(" = ");
        if (eq != std::string::npos)
        {
            // The parameter name is the last word before " = " ("unsigned int Dim" names Dim).
            size_t nameStart = entry.rfind(' ', eq - 1);
            nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
            values[entry.substr(nameStart, eq - nameStart)] = entry.substr(eq + 3);
        }
        start = end + 2;
    }
    std::string out;
    for (size_t i = 0; i < name.size();)
    {
        if (IsIdentifierChar(name[i]))
        {
            size_t j = i;
            while (j < name.size() && IsIdentifierChar(name[j])) j++;
            const std::string word = name.substr(i, j - i);
            const auto found = values.find(word);
            out += found == values.end() ? word : found->second;
            i = j;
        }
        else
            out += name[i++];
    }
    return out;
}
} // namespace

std::string FunctionNameFromSignature(const char *prettyFunction)
{
    std::string signature(prettyFunction);
    std::string withList;
    const size_t withPos = signature.rfind(" [with ");
    if (withPos != std::string::npos && !signature.empty() && signature.back() == ']')
    {
        withList = signature.substr(withPos + 7, signature.size() - withPos - 8);
        signature.resize(withPos);
    }

    // A lambda's body is named "<enclosing function>::<lambda(...)>", with no return type of its own.
    if (!signature.empty() && signature.back() == '>')
        return withList.empty() ? signature : SubstituteTemplateArguments(signature, withList);

    // The parameter list is the last parenthesised group; what follows it are qualifiers.
    size_t close = signature.rfind(')');
    if (close == std::string::npos) return signature;
    int depth = 0;
    size_t open = std::string::npos;
    for (size_t i = close + 1; i-- > 0;)
    {
        if (signature[i] == ')') depth++;
        else if (signature[i] == '(' && --depth == 0)
        {
            open = i;
            break;
        }
    }
    if (open == std::string::npos) return signature;

    // The name starts after the last blank outside brackets (the blank that ends the return type).
    size_t begin = 0;
    depth = 0;
    for (size_t i = open; i-- > 0;)
    {
        const char c = signature[i];
        if (c == '>' || c == ')') depth++;
        else if (c == '<' || c == '(') depth--;
        else if (c == ' ' && depth == 0)
        {
            begin = i + 1;
            break;
        }
    }
    std::string name = signature.substr(begin, open - begin);
    while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
    return withList.empty() ? name : SubstituteTemplateArguments(name, withList);
}
} // namespace Velmora
