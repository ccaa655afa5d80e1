// The grammar of register-file text. The tokenizer runs on another thread and reaches the
// parser through out.Lex; each command's keyword line travels as the token's location.
%require "3.8"
%skeleton "lalr1.cc"
%language "c++"
%define api.namespace {cfg::internal}
%define api.parser.class {cfgParser}
%define api.value.type variant
%define api.token.prefix {TOK_}
%define api.location.type {std::int64_t}
// Reduce by default only in states with one action: a token that cannot follow a command is
// refused at once, before rule 2 has moved any command into out.acc.
%define lr.default-reduction consistent
%locations
%param {cfgParserOut& out}

%code requires {
#include <cstdint>
#include <memory>
#include <vector>

#include "regfile/cfg/internal.h"
}

%code {
#include <algorithm>

// A rule's line is that of its first token (of the lookahead, for an empty rule).
#define YYLLOC_DEFAULT(Cur, Rhs, N) ((Cur) = (N) ? YYRHSLOC(Rhs, 1) : YYRHSLOC(Rhs, 0))

namespace cfg::internal {
int cfgLex1(cfgParser::value_type* lval, cfgParser::location_type* line, cfgParserOut& out);
}
#define yylex cfg::internal::cfgLex1
}

%token <std::uint8_t> VAL
%token <std::int64_t> BIGVAL
%token <bitspec> BITSPEC
%token READ WRITE DELAY SET WAIT CONT
%nterm <std::unique_ptr<regop::RegCmd>> cmd
%nterm <std::vector<std::uint8_t>> data

%%

// Rule 2 reduces only at the end of the text, innermost first, so out.acc fills last command
// first; cfgParse turns it round. The data rules likewise collect the bytes last first.
cmds:
  %empty
| cmd cmds                { out.acc.push_back(std::move($1)); }
;

cmd:
  READ VAL VAL VAL        { $$ = out.newRead(@1, $2, $3, $4); }
| WRITE VAL VAL data      { $$ = out.newWrite(@1, $2, $3, std::move($4)); }
| DELAY BIGVAL            { $$ = out.newDelay(@1, $2); }
| DELAY VAL               { $$ = out.newDelay(@1, $2); }
| SET VAL VAL BITSPEC     { $$ = out.newUpdtBits(@1, $2, $3, $4); }
| WAIT VAL VAL BITSPEC    { $$ = out.newWaitBits(@1, $2, $3, $4); }
;

data:
  VAL                     { $$ = {$1}; }
| VAL CONT data           { $$ = std::move($3); $$.push_back($1); }
| VAL data                { $$ = std::move($2); $$.push_back($1); }
;

%%

namespace cfg::internal {

void cfgParser::error(const location_type&, const std::string& text) { out.Error(text); }

// Maps the tokenizer's numbers to the parser's kinds; any other number fits no rule.
int cfgLex1(cfgParser::value_type* lval, cfgParser::location_type* line, cfgParserOut& out) {
  using token = cfgParser::token;
  cfgSymType v;
  int tok = out.Lex(v);
  *line = out.Line();
  switch (tok) {
    case VAL: lval->emplace<std::uint8_t>(v.val); return token::TOK_VAL;
    case BIGVAL: lval->emplace<std::int64_t>(v.num); return token::TOK_BIGVAL;
    case BITSPEC: lval->emplace<bitspec>(v.bits); return token::TOK_BITSPEC;
    case READ: return token::TOK_READ;
    case WRITE: return token::TOK_WRITE;
    case DELAY: return token::TOK_DELAY;
    case SET: return token::TOK_SET;
    case WAIT: return token::TOK_WAIT;
    case CONT: return token::TOK_CONT;
    case TokError: return token::TOK_YYerror;
    default: return tok <= 0 ? token::TOK_YYEOF : token::TOK_YYUNDEF;
  }
}

int cfgParse(cfgParserOut& out) {
  if (cfgParser(out).parse() != 0) return 1;
  // Rule 2 reduces innermost first, so the commands arrived last to first.
  std::ranges::reverse(out.acc);
  return 0;
}

}  // namespace cfg::internal
