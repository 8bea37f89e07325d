#!/usr/bin/env perl
# Writes the COMMANDS section of zqhost.1 as a help2man include file, from
# zqhost's own help: the subcommands listed by `zqhost --help`, each with
# what `zqhost COMMAND --help` prints, so the manual page says what the
# program says and nothing has to be kept in step by hand.
#
#   help_to_h2m.pl ZQHOST OUT.h2m
#
# The help is CLI11's layout: a description line, "Usage: ...", headings
# ending in ':' ("Options:", "Examples:", ...), option lines with the tag
# at column 2 and the description at column 30 (or on the next line), then
# paragraphs of text. Options become tagged paragraphs, examples stay as
# they are printed, text is filled.
use strict;
use warnings;

@ARGV == 2 or die "usage: help_to_h2m.pl ZQHOST OUT.h2m\n";
my ($zqhost, $out) = @ARGV;

# Runs zqhost with the given arguments and returns its help, with the
# program named "zqhost" whatever path it was run by.
sub help {
  my @args = @_;
  open(my $fh, '-|', $zqhost, @args) or die "cannot run $zqhost: $!\n";
  local $/;
  my $text = <$fh>;
  close($fh) or die "'$zqhost @args' failed\n";
  $text =~ s/^Usage: \S+/Usage: zqhost/m;
  return $text;
}

# roff escapes: backslashes and hyphens, and a line that would start with a
# control character.
sub roff {
  my ($s) = @_;
  $s =~ s/\\/\\e/g;
  $s =~ s/-/\\-/g;
  $s =~ s/^([.'])/\\&$1/;
  return $s;
}

# An option tag: its names in bold, the value it takes as printed.
sub tag {
  my ($t) = @_;
  my ($names, $rest) = $t =~ /^(-\S*)(.*)$/ or return roff($t);
  my $bold = join ', ', map { '\fB' . roff($_) . '\fR' } split /,/, $names;
  return $bold . roff($rest);
}

my @commands;
my $in_list = 0;
for (split /\n/, help('--help')) {
  if (/^Subcommands:$/) { $in_list = 1; next; }
  last if $in_list && !/^  \S/;
  push @commands, $1 if $in_list && /^  (\S+)/;
}
@commands or die "'$zqhost --help' lists no subcommands\n";

my @roff = ('[COMMANDS]');
for my $command (@commands) {
  my @lines = split /\n/, help($command, '--help');
  push @roff, ".SS \"zqhost $command\"";
  my $mode = 'text';    # text, options or examples
  my @paragraph;        # text lines waiting to be filled
  my @indented;         # an indented list within the text, kept as printed
  my $item;             # [tag, description] of the option being read
  my $flush = sub {
    if ($item) {
      push @roff, '.TP', $item->[0], roff($item->[1]);
      $item = undef;
    }
    if (@paragraph) {
      push @roff, '.PP', map { roff($_) } @paragraph;
      @paragraph = ();
    }
    if (@indented) {
      push @roff, '.RS', '.nf', (map { roff($_) } @indented), '.fi', '.RE';
      @indented = ();
    }
  };
  for my $line (@lines) {
    if ($line =~ /^Usage: (zqhost \S+)\s*(.*)$/) {
      $flush->();
      push @roff, '.PP', '.B ' . $1, roff($2);
      next;
    }
    if ($line =~ /^\S[^.]{0,40}:$/) {    # a heading
      $flush->();
      $mode = $line eq 'Examples:' ? 'examples' : 'options';
      push @roff, '.PP', '.B ' . roff($line);
      push @roff, '.RS', '.nf' if $mode eq 'examples';
      next;
    }
    if ($line eq '') {
      $flush->();
      if ($mode eq 'examples') {
        push @roff, '.fi', '.RE';
        $mode = 'text';
      }
      next;
    }
    if ($mode eq 'examples') {
      (my $example = $line) =~ s/^  //;
      push @roff, roff($example);
    } elsif ($mode eq 'options' && $line =~ /^ {30}(\S.*)$/ && $item) {
      $item->[1] .= ($item->[1] eq '' ? '' : ' ') . $1;
    } elsif ($mode eq 'options' && $line =~ /^  (\S.*?)(?: {2,}(\S.*))?$/) {
      $flush->();
      $item = [tag($1), $2 // ''];
    } elsif ($line =~ /^ +\S/) {    # an indented list within text
      $flush->() if @paragraph || $item;
      (my $entry = $line) =~ s/^  //;
      push @indented, $entry;
    } else {
      $flush->() if $mode eq 'options' || @indented;
      $mode = 'text';
      push @paragraph, $line;
    }
  }
  $flush->();
  push @roff, '.fi', '.RE' if $mode eq 'examples';
}

open(my $fh, '>', $out) or die "cannot write $out: $!\n";
print $fh join("\n", @roff), "\n";
close($fh) or die "cannot write $out: $!\n";
