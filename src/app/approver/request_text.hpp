#pragma once
// Text helpers of the approval surfaces.
//
// "Character" means a user-perceived character (an extended grapheme cluster,
// UAX #29, as ICU finds it) wherever text is cut or counted here: a prefix or a
// separator matches only where it ends on a character boundary (so "SSH · "
// followed by a combining mark is no prefix: the mark belongs to the space), CR
// LF is one line break, and the 26-character shape of vault and item
// identifiers counts clusters. Matching compares code points exactly, with no
// normalisation.
//
// Request texts come from the requester and are the user's basis for a decision.
// Before a one-line field is shown, or written into a text that is read back
// line by line, cleanRequestText replaces every line break the readers split at
// (LF, VT, FF, CR, CR LF, NEL, U+2028, U+2029) with one space and removes the
// bidirectional embedding, override and isolate controls (U+202A-U+202E,
// U+2066-U+2069), so that a field can neither start a line of its own nor
// reorder what is drawn around it, and its words stay apart. The title of an
// access request (its description, shown whole over as many lines as it has)
// keeps its line breaks and loses only those controls (removingBidiControls).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velthor::app::approver {

std::string cleanRequestText(std::string_view text);
std::string removingBidiControls(std::string_view text);

// Number of characters (grapheme clusters).
std::size_t characterCount(std::string_view text);

// `text` without its first `count` characters (empty when it has no more).
std::string_view dropCharacters(std::string_view text, std::size_t count);

// True when `text` starts with `prefix` and the prefix ends on a character
// boundary of `text`.
bool hasCharacterPrefix(std::string_view text, std::string_view prefix);

// The lines of `text`, split at every line break (LF, VT, FF, CR, CR LF, NEL,
// U+2028, U+2029); empty lines are kept, and the empty text is one empty line.
std::vector<std::string_view> splitLines(std::string_view text);

// The pieces of `text` between the occurrences of `separator` that start and end
// on character boundaries; at least one piece.
std::vector<std::string_view> splitAtSeparator(std::string_view text, std::string_view separator);

// True when some code point of `text` is neither a lowercase letter (Ll) nor a
// decimal digit (Nd); false for the empty text.
bool containsNonIDCharacter(std::string_view text);

// The shape of 1Password's vault and item identifiers: exactly 26 characters,
// each a lowercase letter or a decimal digit.
bool isIDShaped(std::string_view text);

}  // namespace velthor::app::approver
