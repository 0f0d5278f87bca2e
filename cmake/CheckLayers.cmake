# Fails the build when a file includes across a layer it must not see:
#  - the libraries and the programs' logic (logdrv, physdsk, volscan,
#    diskzero, doortools) see the OS/2 declarations and each other, never
#    the Linux layer nor a Linux or POSIX header;
#  - only the Linux layer includes its own internals; drivemap, a Linux tool
#    over the layer, includes only its three narrow headers (the machine's
#    context, the drive map, a path's facts);
#  - the Linux layer includes nothing of the programs or their runtime;
#  - inside the layer each folder includes only folders below it, from the
#    bottom: the seam, posix.h, codes, sysfs and procfs; machine; drives;
#    io; inuse; facts; services.
# Run as: cmake -DROOT=<source dir> -P CheckLayers.cmake
set(faults "")
function(check folder)
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.h")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^#include ")
    foreach(line IN LISTS lines)
      foreach(pattern IN ITEMS ${ARGN})
        if(line MATCHES "${pattern}")
          file(RELATIVE_PATH rel "${ROOT}" "${f}")
          string(APPEND faults "  ${rel}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

foreach(folder logdrv physdsk volscan diskzero doortools)
  check(${folder} "\"os2/linux/" "<(sys|linux)/" "<(unistd|fcntl|liburing|blkid|libmount)\\.h>" "\"drivemap/")
endforeach()
check(runtime "\"os2/linux/" "\"(logdrv|physdsk|volscan|diskzero|doortools|drivemap)/")
check(drivemap "\"os2/linux/(codes|inuse|io|services|sysfs|procfs)/" "\"os2/linux/drives/drives\\.h"
      "\"os2/linux/posix\\.h" "\"os2/linux/syscalls\\.h")
check(os2/linux "\"(logdrv|physdsk|volscan|diskzero|doortools|drivemap|runtime)/")
# The folders of the layer, bottom first; a folder sees those before it.
set(order codes sysfs procfs machine drives io inuse facts services)
set(above ${order})
foreach(folder IN LISTS order)
  list(REMOVE_ITEM above ${folder})
  if(above)
    list(JOIN above "|" names)
    check(os2/linux/${folder} "\"os2/linux/(${names})/")
  endif()
endforeach()
# The seam and posix.h are the bottom: they see no folder.
foreach(f syscalls.h syscalls.cpp posix.h)
  file(STRINGS "${ROOT}/os2/linux/${f}" lines REGEX "^#include \"os2/linux/[a-z]+/")
  foreach(line IN LISTS lines)
    string(APPEND faults "  os2/linux/${f}: ${line}\n")
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes across a layer:\n${faults}")
endif()
