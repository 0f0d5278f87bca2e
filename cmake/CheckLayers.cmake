# Fails the build when a file includes across a layer it must not see:
#  - the libraries and the programs' logic (logdrv, physdsk, volscan,
#    diskzero, doortools) see the OS/2 declarations and each other, never
#    the Linux layer nor a Linux or POSIX header;
#  - only the Linux layer includes its own internals; drivemap, a Linux tool
#    over the layer, includes only the narrow headers of os2/linux/machine/;
#  - the Linux layer includes nothing of the programs or their runtime.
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
check(drivemap "\"os2/linux/(codes|drives|inuse|io|services|sysfs)/" "\"os2/linux/posix\\.h")
check(os2/linux "\"(logdrv|physdsk|volscan|diskzero|doortools|drivemap|runtime)/")

if(faults)
  message(FATAL_ERROR "Includes across a layer:\n${faults}")
endif()
