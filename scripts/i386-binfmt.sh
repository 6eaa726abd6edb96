# Sourced by the scripts that run i386 programs: the 32-bit Linux tests, and
# Wine, whose loader is one. Where the kernel runs no 32-bit code itself,
# qemu-i386-static must be the binfmt_misc handler of i386 ELF files: an
# enabled handler already there is used as it is; otherwise one of our own is
# registered and removed again by i386_binfmt_release (the caller's EXIT
# trap). Needs $sudo ("" or "sudo") and qemu-user-static installed.
#   i386_binfmt_ensure NAME   NAME heads the messages; fails if impossible
#   i386_binfmt_release

i386_binfmt_dir=/proc/sys/fs/binfmt_misc
# Our own entry's name, apart from a packaged "qemu-i386" that may be there
# disabled.
i386_binfmt_own=""

i386_binfmt_release() {
  if [ -n "$i386_binfmt_own" ] && [ -e "$i386_binfmt_dir/$i386_binfmt_own" ]; then
    echo -1 | $sudo tee "$i386_binfmt_dir/$i386_binfmt_own" >/dev/null || true
  fi
  i386_binfmt_own=""
}

# Prints the name of an enabled entry whose interpreter is a qemu for i386.
i386_binfmt_handler() {
  local e
  for e in "$i386_binfmt_dir"/*; do
    [ -f "$e" ] || continue
    case $(basename "$e") in register|status) continue ;; esac
    if grep -qx enabled "$e" && grep -q '^interpreter .*qemu-i386' "$e"; then
      basename "$e"
      return 0
    fi
  done
  return 1
}

i386_binfmt_ensure() {
  local who=$1 qemu handler
  qemu=$(command -v qemu-i386-static) || {
    echo "$who: qemu-i386-static is missing (package qemu-user-static)" >&2
    return 1
  }
  if [ ! -e "$i386_binfmt_dir/register" ]; then
    $sudo mount -t binfmt_misc binfmt_misc "$i386_binfmt_dir" 2>/dev/null || true
  fi
  if [ ! -e "$i386_binfmt_dir/register" ]; then
    echo "$who: binfmt_misc is not available ($i386_binfmt_dir/register is missing and cannot be mounted);" >&2
    echo "  i386 programs cannot run on this kernel without it." >&2
    return 1
  fi
  if handler=$(i386_binfmt_handler); then
    echo "$who: i386 programs run through the registered handler '$handler'"
    return 0
  fi
  # Magic and mask of an i386 ELF executable or shared object (e_ident for
  # 32-bit little-endian, e_type 2 or 3, e_machine 3). Flags: O (open the
  # binary), P (keep argv[0]), F (the interpreter is loaded now, so it works
  # in any mount namespace).
  local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  local name=quorvane-qemu-i386
  if ! printf ':%s:M::%s:%s:%s:OPF' "$name" "$magic" "$mask" "$qemu" | $sudo tee "$i386_binfmt_dir/register" >/dev/null 2>&1; then
    echo "$who: cannot register qemu-i386-static as the binfmt_misc handler of i386 programs" >&2
    echo "  (writing $i386_binfmt_dir/register failed: this needs root and a binfmt_misc this namespace may write)." >&2
    return 1
  fi
  i386_binfmt_own=$name
  echo "$who: registered $qemu as the handler of i386 programs (removed again at the end)"
}
