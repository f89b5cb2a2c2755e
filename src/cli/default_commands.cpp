// The commands every tree gets: `help [command]`, `completion <shell>`, the
// hidden `__complete` that the completion scripts ask for candidates and the
// hidden `__man` that writes the manual pages.

#include <ostream>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/internal.hpp"
#include "cli/man_pages.hpp"

namespace tolvex::cli {

namespace {

// Completion directives, as bit flags read by the scripts.
constexpr int kDirectiveError = 1;
constexpr int kDirectiveNoSpace = 2;
// Keeps the shell from falling back to file names when no candidate fits. The values are powers of
// two so that the scripts can test each bit.
constexpr int kDirectiveNoFileComp = 4;

// Readable form for the error stream only; the scripts use the number. Zero has no bit to name and
// is handled first, and 6 would give "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp".
std::string directiveName(int d) {
  if (d == 0) return "ShellCompDirectiveDefault";
  std::vector<std::string> names;
  if (d & kDirectiveError) names.push_back("ShellCompDirectiveError");
  if (d & kDirectiveNoSpace) names.push_back("ShellCompDirectiveNoSpace");
  if (d & kDirectiveNoFileComp) names.push_back("ShellCompDirectiveNoFileComp");
  return text::join(names, ", ");
}

// `word` or "word" when it cannot be back-quoted (as %#q does).
std::string backQuote(const std::string& s) {
  // Reading the bytes as unsigned keeps UTF-8 bytes of 0x80 and above from turning negative and
  // passing for control characters. A tab is allowed inside back-quotes.
  for (unsigned char c : s)
    if (c == '`' || (c < 0x20 && c != '\t') || c == 0x7f) return text::quote(s);
  return "`" + s + "`";
}

// Starts at the `help` node, climbs to the root and resolves the topic words from there, so "help
// group child" works on the same path a user would type. Without words the result is the root's
// own help.
Status runHelp(Command& self, const Args& args) {
  Command* root = &self;
  while (root->parent()) root = root->parent();
  FindResult found = findCommand(*root, args);
  if (!found.error.empty()) {
    std::string topics;
    // Each word is quoted separately and joined by spaces, so two words a and b print as [`a`
    // `b`].
    for (std::size_t i = 0; i < args.size(); ++i) topics += (i ? " " : "") + backQuote(args[i]);
    self.err() << "Unknown help topic [" << topics << "]\n";
    // This run selected the help node and not the root, so the root's help flag has to be in place
    // before its usage text is built.
    ensureHelpFlag(*root);
    self.err() << root->usageText();
    return {};
  }
  self.out() << found.cmd->helpText();
  return {};
}

// Candidates for the last word of args, in the context of the words before it.
void complete(Command& self, const Args& args, bool descriptions) {
  Command* root = &self;
  while (root->parent()) root = root->parent();
  // All words but the one being typed. The empty check avoids stepping back from the end of an
  // empty vector.
  Args before(args.begin(), args.empty() ? args.begin() : args.end() - 1);
  std::string toComplete = args.empty() ? "" : args.back();

  // Half-typed lines are normal here, so found.error is not looked at; the code relies on
  // found.cmd pointing to a node even then.
  FindResult found = findCommand(*root, before);
  Command& cmd = *found.cmd;
  // Must come before the flags are collected, so that --help is among the candidates.
  ensureHelpFlag(cmd);
  std::vector<Flag*> flags = mergedFlags(cmd);
  std::vector<std::pair<std::string, std::string>> candidates;
  int directive = kDirectiveNoFileComp;

  // Tells whether a word is a flag still waiting for its value. "--name" is, as it has no
  // noOptDefault; "--verbose" is not, because its noOptDefault is "true"; "--name=x" already
  // carries its value. Shorthands are looked up only in two-character words such as "-c".
  auto flagNeedsValue = [&](const std::string& word) {
    if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string::npos) return false;
    for (Flag* f : flags) {
      bool match = word.starts_with("--") ? word.substr(2) == f->name
                                          : word.size() == 2 && f->shorthand == word[1];
      if (match) return f->noOptDefault.empty();
    }
    return false;
  };

  // Checked before the dash test, since the parser gives a waiting flag the next word even when it
  // starts with "-".
  if (!before.empty() && flagNeedsValue(before.back())) {
    directive = 0;  // a flag value: let the shell offer files
  } else if (toComplete.starts_with("-") && toComplete.find('=') == std::string::npos) {
    // Local flags come first and inherited ones after, each group sorted. The typed text is
    // compared with the dashes on, so "--r" finds "--repo".
    for (Flag* f : localFlagsSorted(cmd))
      if (!f->hidden && ("--" + f->name).starts_with(toComplete))
        candidates.emplace_back("--" + f->name, f->help);
    for (Flag* f : inheritedFlagsSorted(cmd))
      if (!f->hidden && ("--" + f->name).starts_with(toComplete))
        candidates.emplace_back("--" + f->name, f->help);
    // Shorthands are offered only for a lone "-"; once a second dash is typed they can no longer
    // match. The std::string is needed because adding a char to a literal would move the pointer.
    if (toComplete.size() == 1)
      for (Flag* f : flags)
        if (!f->hidden && f->shorthand)
          candidates.emplace_back(std::string("-") + f->shorthand, f->help);
  } else if (!cmd.children().empty()) {
    Args words;
    for (const auto& w : found.rest)
      if (!w.starts_with("-")) words.push_back(w);
    // A plain word left unresolved already fills the sub-command's place, so no names are offered,
    // and the directive stays 4. `help` is let through by name, whatever isAvailable() says of it.
    if (words.empty())
      for (const Command* child : sortedChildren(cmd))
        if ((isAvailable(*child) || child->name() == "help") &&
            child->name().starts_with(toComplete))
          candidates.emplace_back(child->name(), child->shortHelp);
  } else {
    // No sub-commands to choose from, so the word is an ordinary argument and may well be a file.
    directive = 0;
  }

  for (const auto& [name, help] : candidates) {
    self.out() << name;
    if (descriptions && !help.empty()) {
      // The scripts read one candidate per line, so further lines of a help text would be taken
      // for names. Without a newline find() returns npos and the whole text is kept.
      std::string first = help.substr(0, help.find('\n'));
      self.out() << "\t" << first;
    }
    self.out() << "\n";
  }
  // Has to be the last line of the output, and is written even with no candidates: the scripts cut
  // the directive off the end before reading names.
  self.out() << ":" << directive << "\n";
  // Visible only when the command is run by hand, as the scripts discard the error stream.
  self.err() << "Completion ended with directive: " << directiveName(directive) << "\n";
}

// Asks the program with the words before the cursor plus the current one, quoted so that an empty
// word still arrives. From "group, tab, A group, newline, :4" it cuts at the last colon, so colons
// in help texts do no harm, and gets directive 4. Descriptions are dropped at the tab. Files are
// offered only if nothing matched and bit 4 is clear.
constexpr const char* kBashScript =
    R"SCRIPT(# bash completion for %NAME%                                -*- shell-script -*-

__%NAME%_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n "=:" cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out directive
    out=$("${words[0]}" %REQUEST% "${words[@]:1:cword-1}" "$cur" 2>/dev/null)
    directive=${out##*:}
    out=${out%:*}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    (( directive & 1 )) && return

    local line comps=()
    while IFS='' read -r line; do
        [[ -n $line ]] && comps+=("${line%%$'\t'*}")
    done <<< "$out"

    COMPREPLY=()
    local c
    for c in "${comps[@]}"; do
        [[ $c == "$cur"* ]] && COMPREPLY+=("$c")
    done
    if (( ${#COMPREPLY[@]} > 0 )); then
        (( directive & 2 )) && compopt -o nospace 2>/dev/null
    elif (( (directive & 4) == 0 )); then
        compopt -o filenames 2>/dev/null
        while IFS='' read -r line; do COMPREPLY+=("$line"); done < <(compgen -f -- "$cur")
    fi
}

complete -o default -F __%NAME%_complete %NAME%
)SCRIPT";

// The #compdef tag must be the very first line, so the text starts right behind the opening
// parenthesis. _describe splits entries at a colon, hence the escaping of colons in names. The
// block at the end covers both uses: autoloaded as a completion function it runs at once, sourced
// it only registers itself.
constexpr const char* kZshScript = R"SCRIPT(#compdef %NAME%
# zsh completion for %NAME%                                -*- shell-script -*-

_%NAME%() {
    local out directive line name desc
    local -a completions lines
    out=$("${words[1]}" %REQUEST% "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)
    directive=${out##*:}
    out=${out%:*}
    [[ $directive == <-> ]] || directive=0
    (( directive & 1 )) && return 1

    lines=("${(@f)out}")
    for line in $lines; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            completions+=("$name:$desc")
        else
            completions+=("$name")
        fi
    done

    if (( ${#completions} > 0 )); then
        if (( directive & 2 )); then
            _describe -t %NAME% '%NAME% completions' completions -S ''
        else
            _describe -t %NAME% '%NAME% completions' completions
        fi
        return
    fi
    if (( (directive & 4) == 0 )); then
        _files
    fi
}

if [ "$funcstack[1]" = "_%NAME%" ]; then
    _%NAME% "$@"
else
    compdef _%NAME% %NAME%
fi
)SCRIPT";

// Fish splits the output into a list by lines, so the directive is the last element and is removed
// before the rest is printed. Name and description stay joined by the tab, which fish understands.
// Bits are tested by arithmetic, and because -f turns file completion off, the function offers
// paths itself.
constexpr const char* kFishScript =
    R"SCRIPT(# fish completion for %NAME%                                -*- shell-script -*-

function __%NAME%_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] %REQUEST% $tokens[2..-1] $current 2>/dev/null)
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or set directive 0
    test (math "$directive % 2") -eq 1; and return
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path $current
    end
end

complete -c %NAME% -e
complete -c %NAME% -f -a '(__%NAME%_complete)'
)SCRIPT";

// The line is cut at the cursor and split into words. A word being typed is removed from the list
// because it is passed separately: "tolvex group ch" sends group and then ch. When a candidate has
// no description its name serves as the tooltip.
constexpr const char* kPowershellScript =
    R"SCRIPT(# powershell completion for %NAME%                          -*- shell-script -*-

Register-ArgumentCompleter -CommandName '%NAME%' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $line = $CommandAst.Extent.ToString()
    if ($line.Length -gt $CursorPosition) { $line = $line.Substring(0, $CursorPosition) }
    $elements = @($line.Trim() -split '\s+')
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        if ($words.Count -gt 1) { $words = @($words[0..($words.Count - 2)]) } else { $words = @() }
    }

    $out = @(& $program %REQUEST% @words "$WordToComplete" 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    [int]::TryParse($out[-1].TrimStart(':'), [ref]$directive) | Out-Null
    if ($directive -band 1) { return }
    $candidates = @()
    if ($out.Count -gt 1) { $candidates = $out[0..($out.Count - 2)] }

    $results = foreach ($c in $candidates) {
        if ($c -eq '') { continue }
        $parts = $c -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        if ($name -like "$WordToComplete*") {
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
        }
    }
    if ($results) { return $results }
    if (-not ($directive -band 4)) {
        Get-ChildItem -Path "$WordToComplete*" -ErrorAction SilentlyContinue | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ProviderItem', $_.Name)
        }
    }
}
)SCRIPT";

// Fills in a script template. The search resumes behind each inserted text, so a replacement that
// contained the placeholder would not loop forever.
std::string render(const char* tmpl, const std::string& name, bool descriptions) {
  std::string s = tmpl;
  auto replaceAll = [&s](const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
      s.replace(pos, from.size(), to);
  };
  // These words must match the names of the hidden commands registered in addDefaultCommands(), or
  // the scripts would get no answer.
  replaceAll("%REQUEST%", descriptions ? "__complete" : "__completeNoDesc");
  // The name also becomes part of shell function names, such as __tolvex_complete, so it has to be
  // usable there.
  replaceAll("%NAME%", name);
  return s;
}

// One row per supported shell. The help template is filled in when the tree is built, the script
// only when its handler runs.
struct Shell {
  const char* name;
  const char* script;
  const char* longHelp;
};

std::string shellLong(const std::string& tmpl, const std::string& root) {
  std::string s = tmpl;
  // 6 is the length of "%NAME%".
  for (std::size_t pos = 0; (pos = s.find("%NAME%", pos)) != std::string::npos; pos += root.size())
    s.replace(pos, 6, root);
  return s;
}

// Help templates may use %NAME% only; shellLong() does not replace %REQUEST%.
constexpr const char* kBashLong = R"(Generate the autocompletion script for the bash shell.

This script depends on the 'bash-completion' package.
If it is not installed already, you can install it via your OS's package manager.

To load completions in your current shell session:

	source <(%NAME% completion bash)

To load completions for every new session, execute once:

	%NAME% completion bash > /etc/bash_completion.d/%NAME%

You will need to start a new shell for this setup to take effect.
)";

constexpr const char* kZshLong = R"(Generate the autocompletion script for the zsh shell.

If shell completion is not already enabled in your environment you will need
to enable it.  You can execute the following once:

	echo "autoload -U compinit; compinit" >> ~/.zshrc

To load completions in your current shell session:

	source <(%NAME% completion zsh)

To load completions for every new session, execute once:

	%NAME% completion zsh > "${fpath[1]}/_%NAME%"

You will need to start a new shell for this setup to take effect.
)";

constexpr const char* kFishLong = R"(Generate the autocompletion script for the fish shell.

To load completions in your current shell session:

	%NAME% completion fish | source

To load completions for every new session, execute once:

	%NAME% completion fish > ~/.config/fish/completions/%NAME%.fish

You will need to start a new shell for this setup to take effect.
)";

constexpr const char* kPowershellLong = R"(Generate the autocompletion script for powershell.

To load completions in your current shell session:

	%NAME% completion powershell | Out-String | Invoke-Expression

To load completions for every new session, add the output of the above command
to your powershell profile.
)";

}  // namespace

void addDefaultCommands(Command& root) {
  // A root without sub-commands takes plain arguments, and added commands would claim words meant
  // for it.
  if (root.children().empty()) return;
  // Makes repeated calls harmless: `help` is the first command added, so finding it means the
  // whole set is there. It is recognised by its mark, not by its name.
  for (const auto& child : root.children())
    if (CommandAccess::isHelpCommand(*child)) return;
  const std::string rootName = root.name();

  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->longHelp = "Help provides help for any command in the application.\nSimply type " +
                   rootName + " help [path to command] for full details.";
  // No validator is set, so any number of topic words is accepted.
  help->run = runHelp;
  CommandAccess::isHelpCommand(*help) = true;
  root.add(std::move(help));

  // Gets no handler, so `completion` alone prints its help, which lists the shells.
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->longHelp = "Generate the autocompletion script for " + rootName +
                         " for the specified shell.\n"
                         "See each sub-command's help for details on how to use the "
                         "generated script.\n";
  completion->args = noArgs();
  static const Shell kShells[] = {{"bash", kBashScript, kBashLong},
                                  {"zsh", kZshScript, kZshLong},
                                  {"fish", kFishScript, kFishLong},
                                  {"powershell", kPowershellScript, kPowershellLong}};
  for (const Shell& shell : kShells) {
    auto cmd = std::make_unique<Command>(
        shell.name, std::string("Generate the autocompletion script for ") + shell.name);
    cmd->longHelp = shellLong(shell.longHelp, rootName);
    cmd->args = noArgs();
    cmd->disableFlagsInUseLine = true;
    // The flag stores only a raw pointer to this bool, which must outlive this function. The
    // handler's captured shared_ptr keeps it alive, so replacing run on this node would leave the
    // flag pointing at freed memory.
    auto noDesc = std::make_shared<bool>(false);
    cmd->flags().addBool(noDesc.get(), "no-descriptions", false, "disable completion descriptions");
    const char* script = shell.script;
    // The bool is read when the handler runs, after parsing, so one tree can print both variants
    // in turn. Name and script pointer are captured by value because the locals are gone by then.
    cmd->run = [noDesc, script, rootName](Command& self, const Args&) -> Status {
      self.out() << render(script, rootName, !*noDesc);
      return {};
    };
    completion->add(std::move(cmd));
  }
  root.add(std::move(completion));

  for (bool descriptions : {true, false}) {
    auto cmd = std::make_unique<Command>(descriptions ? "__complete" : "__completeNoDesc",
                                         "Request shell completion choices for the specified "
                                         "command-line");
    cmd->hidden = true;
    // The words to complete often contain flags, even unfinished ones such as "--r". Parsing them
    // here would reject them before complete() could see them.
    cmd->disableFlagParsing = true;
    cmd->args = anyArgs();
    cmd->run = [descriptions](Command& self, const Args& args) -> Status {
      complete(self, args, descriptions);
      return {};
    };
    root.add(std::move(cmd));
  }
  // Sits behind the same early return as the rest, so a tree gets it only once.
  root.add(makeManCommand());
}

}  // namespace tolvex::cli
