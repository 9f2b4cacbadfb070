# The placer where the server has perl: one process for every folder and file of the command, where
# the shell (put.sh) starts several programs per folder. It keeps the same rules, step by step:
# - Each folder, the remote root first, is entered one name at a time, and each step is checked at
#   once: the folder entered must be the very one its name was a moment before (no link or other
#   folder swapped in). A link is followed only where root or the login user alone could have made
#   it; missing folders are made with root's own umask, and a walk that ends outside the remote root
#   fails.
# - The staging folder is taken only when it is the login user's and nobody else may enter it, and
#   is held open from then on; each staged copy goes once its file is in place.
# - Root's private folder beside the targets is made new and taken only when, entered, it is root's,
#   empty, and its ".." is the target folder; the files are written there under their own names with
#   O_EXCL, given their owner and mode through the open descriptor, and renamed over their targets
#   through the target folder's descriptor (/proc/self/fd), so a link at a target name is replaced,
#   never followed, and no name another user can reach is ever written through. One private folder
#   serves every target folder on its file system (a rename cannot leave one, so another file
#   system, or a mount of the same one, gets a folder of its own): making and removing a folder for
#   each target folder is what a tree of many small folders would cost most.
# - Files are put in place one after the other, each reported as it is: on a failure every earlier
#   file is in place and no later one. Exit code 111 means this perl cannot do it here (a module
#   missing, no fchdir, no /proc/self/fd); nothing was changed then, and the shell does the work.
# The files come either as the arguments of one command (folder, staged subfolder, number of files,
# then each file's mode and name; a failure then removes the command's other staged copies), or fed
# on standard input with their content while the run sends them, one process for the whole run: after
# "ready", whatever comes before the mark is passed over (a sudo password that sudo did not ask for),
# then each file as its folder, mode and name, each ended by a NUL, and its content in pieces (each
# its length, a NUL and its bytes; "-" empties the copy for the content anew, an empty piece ends
# the file), until the input ends. Nothing of a fed file passes through a name the login user could
# change, and nothing is staged: each file costs the server one copy, not two. A fed placer tells
# how many files are in place whenever it is about to read more, not after each: a line for each of
# many small files was most of what the connection carried back. It says "!" when it fails and
# reads on to the end, so the feeder never writes into a closed command; while no file comes for a
# moment (`idle`) it removes its private folder, which another run's sweep would otherwise take,
# empty and unchanged for long, for a dead run's.
#
# It runs as `perl -e "$th_pl" -- <arguments>` (root_put.cpp): the login user's id, the staging folder
# ("" when fed), the private folder's name, the remote root, the feed's mark ("" when the files are
# arguments), the idle time and how often the private folder is kept fresh (in seconds), then the
# files.
BEGIN {
  @INC = grep { $_ ne "." } @INC;
  exit 111 unless eval { require strict; strict->import; require Fcntl;
    Fcntl->import(qw(O_RDONLY O_WRONLY O_CREAT O_EXCL O_NOFOLLOW S_ISDIR S_ISREG S_ISLNK)); require Errno; 1 };
}
my ($su, $s, $pd, $root, $mark, $idle, $every, @a) = @ARGV;
exit 111 unless $su =~ /^[0-9]+\z/;
my $um = umask;
# Not root: the login user puts its own files in place. It follows the links in the tree as its other
# programs do (those of the folders were checked before), and an old file whose owner a new one
# cannot get takes the content itself, as the login user's uploads over SFTP do.
my $login = $> != 0;
my $fed = $mark ne "";
my ($touched, $done, $told, $R, $S, $D, $dp, $r, $here, $tmp, $made, $PP, $PH, $Pdev, $sp, @ds, @q) = (0, 0);
# What came on standard input, read from $p on.
my ($in, $p, $eof) = ("", 0, 0);
$| = 1;
# A connection that ends closes both ends of the command at once: what is told then goes nowhere, and
# the private folder still goes once the input ends.
$SIG{PIPE} = "IGNORE";
sysopen($R, "/", O_RDONLY) or exit 111;
eval { chdir($R) } or exit 111;
-d "/proc/self/fd/" . fileno($R) or exit 111;
defined readlink("/proc/self/cwd") or exit 111;
for (my $i = 0; $i + 2 < @a; $i += 3 + 2 * $a[$i + 2]) {
  for (my $j = 0; $j < $a[$i + 2]; ++$j) { push @q, @a[$i, $i + 1, $i + 3 + 2 * $j, $i + 4 + 2 * $j]; }
}
my @all = @q;
sub unstage {
  return unless $S;
  for (my $i = 0; $i + 3 < @all; $i += 4) { unlink("/proc/self/fd/" . fileno($S) . "/$all[$i + 1]/$all[$i + 3]"); }
}
sub bye {
  unmake();
  print "$done\n";
  print STDERR "$_[0]\n";
  unstage();
  if ($fed) {
    print "!\n";
    until ($eof) { my $k = sysread(STDIN, my $x, 65536); $eof = 1 unless $k || $!{EINTR}; }
  }
  exit 1;
}
sub fail {
  my ($n, $why) = @_;
  my $at = defined $here ? $here : readlink("/proc/self/cwd");
  $at = "" if !defined $at || $at eq "/";
  unmake();
  bye("$at/$n: $why");
}
sub unmake {
  return unless $made;
  unlink($tmp) if defined $tmp;
  $tmp = undef;
  chdir($PP);
  rmdir($pd);
  $made = 0;
}
# More of standard input, once the files in place so far are told; with `idle`, root's private
# folder goes while none comes for a moment. However long one file takes to come, the private folder
# gets the server's time every `every` seconds, lest another run's sweep take it for a dead run's.
sub more {
  substr($in, 0, $p, "");
  $p = 0;
  if ($done != $told) {
    print "$done\n";
    $told = $done;
  }
  if ($made && $every > 0 && time - $touched >= $every) {
    utime(undef, undef, $PH);
    $touched = time;
  }
  if ($_[0] && $made) {
    my $v = "";
    vec($v, fileno(STDIN), 1) = 1;
    unmake() unless select($v, undef, undef, $idle);
  }
  my $k = sysread(STDIN, $in, 262144, length $in);
  return if !defined $k && $!{EINTR};
  bye("standard input: $!") unless defined $k;
  $eof = 1 unless $k;
}
# The next field of the list of files, or undef at its end; within a file (given 0) the private
# folder stays however long the next field takes.
sub field {
  return shift @q unless $fed;
  my $wait = @_ ? $_[0] : 1;
  while (1) {
    my $z = index($in, "\0", $p);
    if ($z >= 0) {
      my $f = substr($in, $p, $z - $p);
      $p = $z + 1;
      return $f;
    }
    return undef if $eof;
    more($wait);
  }
}
# A fed file's content, from standard input into $out.
sub take {
  my ($name, $out) = @_;
  while (1) {
    my $n = field(0);
    bye("the list of files ends within a file") unless defined $n;
    if ($n eq "-") {
      (truncate($out, 0) && sysseek($out, 0, 0)) or fail($name, "$!");
      next;
    }
    bye("a piece of a file without its length") unless $n =~ /^[0-9]{1,9}\z/;
    return if $n == 0;
    while ($n > 0) {
      while ($p >= length $in) {
        bye("the list of files ends within a file") if $eof;
        more(0);
      }
      my $k = length($in) - $p;
      $k = $n if $n < $k;
      my $w = syswrite($out, $in, $k, $p);
      fail($name, "$!") unless defined $w;
      $p += $w;
      $n -= $w;
    }
  }
}
# Root's private folder, made in the target folder $D (of status @ds) and entered.
sub make {
  chdir($D) or fail(".", "$!");
  mkdir($pd, 0700) or fail($pd, "$!");
  my @p = lstat($pd);
  my $ok = @p && S_ISDIR($p[2]) && chdir($pd);
  if ($ok) {
    my @c = stat(".");
    my @u = stat("..");
    $ok = @c && @u && $c[0] == $p[0] && $c[1] == $p[1] && $c[4] == $> && $u[0] == $ds[0] && $u[1] == $ds[1] && empty();
  }
  unless ($ok) { chdir($D); fail($pd, "changed while it was made"); }
  open($PP, "<&", $D) or fail(".", "$!");
  ($made, $Pdev) = (1, $ds[0]);
  sysopen($PH, ".", O_RDONLY) or fail(".", "$!");
  $touched = time;
}
# A fed placer that copies a large file of its own, reading nothing meanwhile, says now and then that
# it still works: its feeder takes a long silence for a dead link.
my $copied = 0;
sub alive {
  return unless $fed;
  $copied += $_[0];
  return if $copied < 8388608;
  $copied = 0;
  print "+\n";
}
# What is left to read of $in, written to $out.
sub copy {
  my ($name, $in, $out) = @_;
  my $buf;
  while (1) {
    my $k = sysread($in, $buf, 262144);
    fail($name, "$!") unless defined $k;
    last unless $k;
    alive($k);
    for (my $o = 0; $o < $k;) {
      my $w = syswrite($out, $buf, $k - $o, $o);
      fail($name, "$!") unless defined $w;
      $o += $w;
    }
  }
}
# Writes $name under its own name in root's private folder (the working folder), with the owner and
# mode of the target @t or the mode $m: the content of $src (a staged copy, or the copy written
# before), or else the content fed next.
sub write_copy {
  my ($name, $src, $m, $t) = @_;
  my $out;
  sysseek($src, 0, 0) or fail($name, "$!") if $src;
  $tmp = $name;
  sysopen($out, $name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or fail($name, "$!");
  if ($src) {
    copy($name, $src, $out);
  } else {
    take($name, $out);
  }
  my $keep = 0;
  if (@$t && S_ISREG($t->[2])) {
    if (chown($t->[4], $t->[5], $out)) {
      chmod($t->[2] & 07777, $out) or fail($name, "$!");
    } else {
      fail($name, "$!") unless $login && $!{EPERM};
      $keep = 1;
    }
  } else {
    chmod(oct($m) & ~$um & 0777, $out) or fail($name, "$!");
  }
  close($out) or fail($name, "$!");
  return $keep;
}
# The copy's content into the old file at the target (@$t), which keeps its owner and mode; never
# through a link or another file that took its place.
sub into_old {
  my ($name, $t) = @_;
  my ($in, $out);
  sysopen($in, $name, O_RDONLY | O_NOFOLLOW) or fail($name, "$!");
  sysopen($out, "$dp/$name", O_WRONLY | O_NOFOLLOW) or fail($name, "$!");
  my @o = stat($out);
  fail($name, "changed while it was written") unless @o && $o[0] == $t->[0] && $o[1] == $t->[1];
  truncate($out, 0) or fail($name, "$!");
  copy($name, $in, $out);
  close($out) or fail($name, "$!");
  close($in);
  unlink($name);
}
sub walk {
  my @parts = split m{/}, $_[0], -1;
  my $hops = 0;
  while (@parts) {
    my $c = shift @parts;
    next if $c eq "" || $c eq ".";
    if ($c eq "..") { chdir("..") or fail($c, "$!"); next; }
    my @l = lstat($c);
    if (@l && S_ISLNK($l[2])) {
      my @h = stat(".");
      fail($c, "a link in a folder that other users may change")
        unless $login || (($h[4] == 0 || $h[4] == $su) && !($h[2] & 022));
      fail($c, "too many levels of links") if ++$hops > 40;
      my $to = readlink($c);
      fail($c, "$!") unless defined $to && $to ne "";
      if ($to =~ m{^/}) { chdir("/") or fail($c, "$!"); }
      unshift @parts, split(m{/}, $to, -1);
      next;
    }
    if (!@l) {
      unless (mkdir($c, 0777)) {
        my $e = "$!";
        @l = lstat($c);
        fail($c, $e) unless @l && S_ISDIR($l[2]);
      }
      @l = lstat($c);
    }
    fail($c, "Not a directory") unless @l && S_ISDIR($l[2]);
    chdir($c) or fail($c, "$!");
    my @h = stat(".");
    fail($c, "changed while it was entered") unless @h && $h[0] == $l[0] && $h[1] == $l[1];
  }
}
sub empty {
  opendir(my $h, ".") or return 0;
  my @e = grep { $_ ne "." && $_ ne ".." } readdir($h);
  return !@e;
}
if ($fed) {
  # On a line of its own, whatever a wrapper that started this perl printed before it without ending
  # its line.
  print "\nready\n";
  my $k;
  until (($k = index($in, "$mark\0")) >= 0) {
    exit 0 if $eof;
    more(0);
  }
  $p = $k + length($mark) + 1;
} else {
  my @sl = lstat($s);
  my @sf = (@sl && S_ISDIR($sl[2]) && sysopen($S, $s, O_RDONLY | O_NOFOLLOW)) ? stat($S) : ();
  bye("$s: not a private folder of the login user")
    unless @sf && $sf[0] == $sl[0] && $sf[1] == $sl[1] && $sf[4] == $su && !($sf[2] & 077);
  $sp = "/proc/self/fd/" . fileno($S);
}
walk($root);
$r = readlink("/proc/self/cwd");
sysopen($R, ".", O_RDONLY) or fail(".", "$!");
my $cur;
while (defined(my $f = field())) {
  my ($g, $m, $name) = $fed ? ("", field(0), field(0)) : (field(), field(), field());
  bye("the list of files ends within a file") unless defined $name;
  # A file in the folder of the one before it goes where that one went.
  if (!defined $cur || $f ne $cur) {
    $here = undef;
    chdir($R) or fail(".", "$!");
    walk($f);
    $here = readlink("/proc/self/cwd");
    bye("$f: leads out of $r") unless defined $here && ($r eq "/" || index("$here/", "$r/") == 0);
    sysopen($D, ".", O_RDONLY) or fail(".", "$!");
    $dp = "/proc/self/fd/" . fileno($D);
    @ds = stat($D);
    unmake() if $made && $Pdev != $ds[0];
    if ($made) { chdir($PH) or fail(".", "$!"); }
    $cur = $f;
  }
  my @t = lstat("$dp/$name");
  fail($name, "a folder is in the way") if @t && S_ISDIR($t[2]);
  my $src;
  fail($name, "the staged copy is not a file")
    unless $fed || (sysopen($src, "$sp/$g/$name", O_RDONLY | O_NOFOLLOW) && S_ISREG((stat($src))[2]));
  for my $try (0, 1) {
    make() unless $made;
    if (write_copy($name, $src, $m, \@t)) {
      into_old($name, \@t);
      last;
    }
    last if rename($name, "$dp/$name");
    # A mount of the same file system: the target folder's own private folder, and a fed file's
    # content from the copy just written.
    fail($name, "$!") unless $try == 0 && $!{EXDEV};
    sysopen($src, $name, O_RDONLY | O_NOFOLLOW) or fail($name, "$!") if $fed;
    unmake();
  }
  close($src) if $src;
  $tmp = undef;
  ++$done;
  next if $fed;
  unlink("$sp/$g/$name");
  print "$done\n";
  $told = $done;
}
unmake();
print "$done\n" if $done != $told;
exit 0;
