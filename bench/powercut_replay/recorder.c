// Records, in one order across every process that loads it, each call that changes the
// state of files under $PCR_ROOT, with what a replay needs: the inode it touched, the
// bytes and offsets of writes, the names of creates, renames, links and unlinks, and
// every flush. Calls that change state are made and logged under one lock, so the log's
// order is the order in which they took effect. Opens are the exception: an open may wait
// for a lease to be broken by another process that needs the lock, so it is logged just
// after it returns.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Guard keeps the threads of one process apart. A flock cannot do that, since it belongs to the
// open file behind LockFd, which the threads share; it only holds back processes that opened the
// lock file themselves.
static pthread_mutex_t Guard = PTHREAD_MUTEX_INITIALIZER;
static int LogFd = -1, LockFd = -1;
// Compared as text with paths read from /proc/self/fd, so PCR_ROOT has to be absolute, free of
// symbolic links and without a trailing slash.
static char Root[PATH_MAX];
static size_t RootLen;

// Each use makes a pointer real_NAME and a function load_NAME that fills it on first use with the
// next definition in library search order. A wrapper must call load_NAME before real_NAME, which
// is null until then.
#define REAL(ret, name, ...)                                   \
  static ret (*real_##name)(__VA_ARGS__);                      \
  static void load_##name(void) {                              \
    if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name);   \
  }
REAL(int, open, const char *, int, ...)
REAL(int, openat, int, const char *, int, ...)
REAL(ssize_t, write, int, const void *, size_t)
REAL(ssize_t, pwrite, int, const void *, size_t, off_t)
REAL(ssize_t, pwrite64, int, const void *, size_t, off_t)
REAL(int, ftruncate, int, off_t)
REAL(int, fallocate, int, int, off_t, off_t)
REAL(int, fsync, int)
REAL(int, fdatasync, int)
REAL(int, syncfs, int)
REAL(int, linkat, int, const char *, int, const char *, int)
REAL(int, renameat, int, const char *, int, const char *)
REAL(int, renameat2, int, const char *, int, const char *, unsigned)
REAL(int, rename, const char *, const char *)
REAL(int, unlinkat, int, const char *, int)
REAL(int, unlink, const char *)

static void setup(void) {
  // Runs on each lock() and returns early once the log is open. Without both variables LogFd stays
  // -1, and the path tests then answer no.
  if (LogFd >= 0 || !getenv("PCR_LOG") || !getenv("PCR_ROOT")) return;
  snprintf(Root, sizeof Root, "%s", getenv("PCR_ROOT"));
  RootLen = strlen(Root);
  load_open();
  // The wrapper open() would not do here: with O_CREAT it goes through log_open to lock() and
  // waits for Guard, which this thread already holds.
  LogFd = real_open(getenv("PCR_LOG"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  char Lock[PATH_MAX];
  snprintf(Lock, sizeof Lock, "%s.lock", getenv("PCR_LOG"));
  LockFd = real_open(Lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

static void lock(void) {
  pthread_mutex_lock(&Guard);
  setup();
  if (LockFd >= 0) flock(LockFd, LOCK_EX);
}
// Lets go in the reverse order of lock(). If Guard went first, another thread could enter and then
// lose the shared flock to this LOCK_UN.
static void unlock(void) {
  if (LockFd >= 0) flock(LockFd, LOCK_UN);
  pthread_mutex_unlock(&Guard);
}

// The whole path a descriptor names, or "" when it is not under the root.
static int fd_path(int Fd, char *Out) {
  char Link[64];
  snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
  // readlink adds no terminating zero, so one byte is kept back for it.
  ssize_t N = readlink(Link, Out, PATH_MAX - 1);
  if (N < 0) return 0;
  Out[N] = 0;
  // The character after the prefix must end a path component: with root "/t/a", "/t/ab" has 'b' at
  // index 4 and is refused. The root itself passes, so a flush of that directory is logged. LogFd
  // is tested first because an unset Root is empty and would match any absolute path.
  return LogFd >= 0 && strncmp(Out, Root, RootLen) == 0 && (Out[RootLen] == '/' || Out[RootLen] == 0);
}

// Joins the name to its directory as text, so it also works for a name that has just been removed
// or renamed away. Out is filled even when the path lies outside the root, which lets a rename
// across the border log both names.
static int at_path(int Dir, const char *Name, char *Out) {
  if (Name[0] == '/') {
    snprintf(Out, PATH_MAX, "%s", Name);
  } else {
    char Base[PATH_MAX];
    if (Dir == AT_FDCWD) {
      if (!getcwd(Base, sizeof Base)) return 0;
    } else {
      char Link[64];
      snprintf(Link, sizeof Link, "/proc/self/fd/%d", Dir);
      ssize_t N = readlink(Link, Base, sizeof Base - 1);
      if (N < 0) return 0;
      Base[N] = 0;
    }
    snprintf(Out, PATH_MAX, "%s/%s", Base, Name);
  }
  return LogFd >= 0 && strncmp(Out, Root, RootLen) == 0 && Out[RootLen] == '/';
}

// An inode number is reused once its file is gone; with its birth time it names one file.
static unsigned long statx_id(int Dir, const char *Name, int Flags) {
  // Returns 0 when statx fails. The sum is unsigned and may wrap: inode 12 born at 5 s and 7 ns
  // gives 12000036 + 5000000035 + 7 = 5012000078.
  struct statx S;
  if (statx(Dir, Name, Flags, STATX_INO | STATX_BTIME, &S) != 0) return 0;
  return (unsigned long)(S.stx_ino * 1000003ull + (unsigned long long)S.stx_btime.tv_sec * 1000000007ull +
                         S.stx_btime.tv_nsec);
}
static unsigned long fd_ino(int Fd) { return statx_id(Fd, "", AT_EMPTY_PATH); }

// Appends one record: a text line, then Size raw bytes with no newline after them. Five bytes
// "hello" at offset 10 of id 42 become "W 42 10 5\n" and "hello", 15 bytes in all, so a reader
// must use the length to find the next record. The caller holds the lock.
static void emit(const void *Data, size_t Size, const char *Format, ...) {
  char Line[3 * PATH_MAX];
  va_list Args;
  va_start(Args, Format);
  int N = vsnprintf(Line, sizeof Line, Format, Args);
  va_end(Args);
  load_write();
  char *Buffer = malloc((size_t)N + Size);
  memcpy(Buffer, Line, (size_t)N);
  if (Size) memcpy(Buffer + N, Data, Size);
  size_t Done = 0;
  while (Done < (size_t)N + Size) {
    // real_write, because the wrapper would wait for the lock already held. A short write
    // continues from Done.
    ssize_t W = real_write(LogFd, Buffer + Done, (size_t)N + Size - Done);
    if (W <= 0) break;
    Done += (size_t)W;
  }
  free(Buffer);
}

static void log_open(int Fd, int Dir, const char *Name, int Flags) {
  // Opens that can neither create nor truncate change nothing a replay needs.
  if (Fd < 0 || !(Flags & (O_CREAT | O_TRUNC | __O_TMPFILE))) return;
  int Saved = errno;
  lock();
  char Path[PATH_MAX];
  if ((Flags & __O_TMPFILE) == __O_TMPFILE) {
    // For an unnamed file Name is the directory, and at_path refuses the root itself; the
    // descriptor's own path covers that case.
    if (at_path(Dir, Name, Path) || fd_path(Fd, Path)) emit(0, 0, "X %lu\n", fd_ino(Fd));
  } else if (at_path(Dir, Name, Path)) {
    struct stat S;
    if (fstat(Fd, &S) == 0 && S_ISREG(S.st_mode)) {
      emit(0, 0, "O %lu %s\n", fd_ino(Fd), Path);
      if (Flags & O_TRUNC) emit(0, 0, "T %lu 0\n", fd_ino(Fd));
    }
  }
  unlock();
  errno = Saved;
}

int open(const char *Name, int Flags, ...) {
  load_open();
  mode_t Mode = 0;
  // The third argument may be read only when these flags say the caller passed one.
  if (Flags & (O_CREAT | __O_TMPFILE)) {
    va_list A;
    va_start(A, Flags);
    Mode = va_arg(A, mode_t);
    va_end(A);
  }
  int Fd = real_open(Name, Flags, Mode);
  log_open(Fd, AT_FDCWD, Name, Flags);
  return Fd;
}
int open64(const char *Name, int Flags, ...) __attribute__((alias("open")));

int openat(int Dir, const char *Name, int Flags, ...) {
  load_openat();
  mode_t Mode = 0;
  if (Flags & (O_CREAT | __O_TMPFILE)) {
    va_list A;
    va_start(A, Flags);
    Mode = va_arg(A, mode_t);
    va_end(A);
  }
  int Fd = real_openat(Dir, Name, Flags, Mode);
  log_open(Fd, Dir, Name, Flags);
  return Fd;
}
int openat64(int Dir, const char *Name, int Flags, ...) __attribute__((alias("openat")));

ssize_t write(int Fd, const void *Data, size_t Size) {
  load_write();
  char Path[PATH_MAX];
  if (Fd <= 2 || !getenv("PCR_LOG")) return real_write(Fd, Data, Size);
  lock();
  if (!fd_path(Fd, Path)) {
    // Released before the call, since a pipe or socket may block for long and would hold up the
    // other recorded calls.
    unlock();
    return real_write(Fd, Data, Size);
  }
  // Read before the write, which moves the position.
  off_t At = lseek(Fd, 0, SEEK_CUR);
  // In append mode the kernel writes at the end whatever the position is: a 100-byte file with
  // position 0 is logged at offset 100.
  if (fcntl(Fd, F_GETFL) & O_APPEND) {
    struct stat S;
    fstat(Fd, &S);
    At = S.st_size;
  }
  ssize_t N = real_write(Fd, Data, Size);
  int Saved = errno;
  // Logs what was written, not what was asked: 1000 of 4096 bytes gives a record of 1000.
  if (N > 0) emit(Data, (size_t)N, "W %lu %lld %zd\n", fd_ino(Fd), (long long)At, N);
  unlock();
  errno = Saved;
  return N;
}

static ssize_t do_pwrite(ssize_t (*Real)(int, const void *, size_t, off_t), int Fd, const void *Data,
                         size_t Size, off_t At) {
  char Path[PATH_MAX];
  lock();
  ssize_t N = Real(Fd, Data, Size, At);
  int Saved = errno;
  if (N > 0 && fd_path(Fd, Path)) emit(Data, (size_t)N, "W %lu %lld %zd\n", fd_ino(Fd), (long long)At, N);
  unlock();
  // Logging and unlocking may change errno, so the caller gets back the value the real call left.
  errno = Saved;
  return N;
}
ssize_t pwrite(int Fd, const void *Data, size_t Size, off_t At) {
  load_pwrite();
  return do_pwrite(real_pwrite, Fd, Data, Size, At);
}
ssize_t pwrite64(int Fd, const void *Data, size_t Size, off_t At) {
  load_pwrite64();
  return do_pwrite(real_pwrite64, Fd, Data, Size, At);
}

int ftruncate(int Fd, off_t Size) {
  load_ftruncate();
  char Path[PATH_MAX];
  lock();
  int R = real_ftruncate(Fd, Size);
  int Saved = errno;
  if (R == 0 && fd_path(Fd, Path)) emit(0, 0, "T %lu %lld\n", fd_ino(Fd), (long long)Size);
  unlock();
  errno = Saved;
  return R;
}
// One body can serve both names only where off_t is already 64 bits wide.
int ftruncate64(int Fd, off_t Size) __attribute__((alias("ftruncate")));

int fallocate(int Fd, int Mode, off_t At, off_t Size) {
  load_fallocate();
  char Path[PATH_MAX];
  lock();
  int R = real_fallocate(Fd, Mode, At, Size);
  int Saved = errno;
  // Mode 3, punch hole with keep size, gives P; a plain allocation, mode 0, gives A.
  if (R == 0 && fd_path(Fd, Path))
    emit(0, 0, "%c %lu %lld %lld\n", (Mode & FALLOC_FL_PUNCH_HOLE) ? 'P' : 'A', fd_ino(Fd), (long long)At,
         (long long)Size);
  unlock();
  errno = Saved;
  return R;
}
int fallocate64(int Fd, int Mode, off_t At, off_t Size) __attribute__((alias("fallocate")));

static int do_sync(int (*Real)(int), int Fd, const char *What) {
  char Path[PATH_MAX];
  lock();
  int R = Real(Fd);
  int Saved = errno;
  if (R == 0 && fd_path(Fd, Path)) {
    struct stat S;
    fstat(Fd, &S);
    // A directory's flush concerns names, so it is logged by path; a file's is logged by id, to
    // match its writes.
    if (S_ISDIR(S.st_mode))
      emit(0, 0, "D %s\n", Path);
    else
      emit(0, 0, "%s %lu\n", What, fd_ino(Fd));
  }
  unlock();
  errno = Saved;
  return R;
}
int fsync(int Fd) {
  load_fsync();
  return do_sync(real_fsync, Fd, "S");
}
int fdatasync(int Fd) {
  load_fdatasync();
  return do_sync(real_fdatasync, Fd, "S");
}
int syncfs(int Fd) {
  load_syncfs();
  lock();
  int R = real_syncfs(Fd);
  int Saved = errno;
  // F names no file because syncfs flushes a whole file system.
  if (R == 0 && LogFd >= 0) emit(0, 0, "F\n");
  unlock();
  errno = Saved;
  return R;
}

int linkat(int FromDir, const char *From, int ToDir, const char *To, int Flags) {
  load_linkat();
  char Path[PATH_MAX];
  lock();
  unsigned long Ino = 0;
  int Proc = -1;
  // An unnamed file gets its name through this /proc link. Asking the descriptor gives the same id
  // as its X record.
  if ((Flags & AT_SYMLINK_FOLLOW) && sscanf(From, "/proc/self/fd/%d", &Proc) == 1) {
    Ino = fd_ino(Proc);
  } else {
    Ino = statx_id(FromDir, From, (Flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW);
  }
  int R = real_linkat(FromDir, From, ToDir, To, Flags);
  int Saved = errno;
  if (R == 0 && at_path(ToDir, To, Path)) emit(0, 0, "L %lu %s\n", Ino, Path);
  unlock();
  errno = Saved;
  return R;
}

// Ends a rename begun under the caller's lock() and releases that lock. The real call is made as
// the argument R, so errno must be saved before anything else here.
static int after_rename(int R, int FromDir, const char *From, int ToDir, const char *To) {
  int Saved = errno;
  char A[PATH_MAX], B[PATH_MAX];
  if (R == 0) {
    int InA = at_path(FromDir, From, A), InB = at_path(ToDir, To, B);
    if (InA || InB) emit(0, 0, "R %s\t%s\n", A, B);
  }
  unlock();
  errno = Saved;
  return R;
}
int renameat(int FromDir, const char *From, int ToDir, const char *To) {
  load_renameat();
  lock();
  return after_rename(real_renameat(FromDir, From, ToDir, To), FromDir, From, ToDir, To);
}
int renameat2(int FromDir, const char *From, int ToDir, const char *To, unsigned Flags) {
  load_renameat2();
  lock();
  return after_rename(real_renameat2(FromDir, From, ToDir, To, Flags), FromDir, From, ToDir, To);
}
int rename(const char *From, const char *To) {
  load_rename();
  lock();
  return after_rename(real_rename(From, To), AT_FDCWD, From, AT_FDCWD, To);
}

int unlinkat(int Dir, const char *Name, int Flags) {
  load_unlinkat();
  char Path[PATH_MAX];
  lock();
  int R = real_unlinkat(Dir, Name, Flags);
  int Saved = errno;
  // Removed directories are not logged.
  if (R == 0 && !(Flags & AT_REMOVEDIR) && at_path(Dir, Name, Path)) emit(0, 0, "U %s\n", Path);
  unlock();
  errno = Saved;
  return R;
}
int unlink(const char *Name) {
  load_unlink();
  return unlinkat(AT_FDCWD, Name, 0);
}
