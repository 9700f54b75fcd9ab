/* A floppy drive for the Windows program's tests under Wine: a kernel driver
 * that Wine's device host loads, answering for \\.\B: as a floppy drive
 * does.  Wine itself answers no geometry query for a drive whose device is
 * a plain file; this one does, and it can also make a sector weak.
 *
 * The medium is a file, and what the drive does is read from a second file
 * each time the device is opened, so that a test changes it by writing that
 * file.  Both are named in the driver's service key:
 *   Medium    (REG_SZ)  NT path of the medium file, e.g. \??\Z:\tmp\x\medium
 *   Settings  (REG_SZ)  NT path of the settings file: six little-endian
 *                       32-bit numbers, cylinders, heads, sectors per track,
 *                       bytes per sector (0: the geometry query fails), the
 *                       sector whose reads return its bytes inverted, and
 *                       the sector whose reads fail (0xffffffff: none).
 * Transfers go to the byte offset they name; reads and writes stay inside
 * the medium file's size. */
#include <ntifs.h>
#include <ntdddisk.h>

#define NO_SECTOR 0xffffffffu

struct settings {
  ULONG cylinders;
  ULONG heads;
  ULONG sectors_per_track;
  ULONG bytes_per_sector;
  ULONG altered_sector;
  ULONG unreadable_sector;
};

static WCHAR medium_path[512];
static WCHAR settings_path[512];
static HANDLE medium = NULL;
static struct settings drive;

static NTSTATUS complete(IRP *irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS open_file(const WCHAR *path, ACCESS_MASK access, HANDLE *file) {
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK io;
  RtlInitUnicodeString(&name, path);
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                             NULL);
  return ZwCreateFile(file, access | SYNCHRONIZE, &attributes, &io, NULL, 0,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
}

static NTSTATUS read_settings(void) {
  HANDLE file;
  IO_STATUS_BLOCK io;
  LARGE_INTEGER start;
  NTSTATUS status = open_file(settings_path, GENERIC_READ, &file);
  if (!NT_SUCCESS(status)) return status;
  start.QuadPart = 0;
  status = ZwReadFile(file, NULL, NULL, NULL, &io, &drive, sizeof drive, &start, NULL);
  if (NT_SUCCESS(status) && io.Information != sizeof drive) status = STATUS_INVALID_PARAMETER;
  ZwClose(file);
  return status;
}

/* True when the transfer of `length` bytes at `offset` touches `sector`. */
static BOOLEAN touches(ULONG sector, LONGLONG offset, ULONG length) {
  LONGLONG start;
  if (sector == NO_SECTOR || drive.bytes_per_sector == 0) return FALSE;
  start = (LONGLONG)sector * drive.bytes_per_sector;
  return offset < start + drive.bytes_per_sector && offset + length > start;
}

static NTSTATUS WINAPI on_create(DEVICE_OBJECT *device, IRP *irp) {
  NTSTATUS status;
  (void)device;
  if (medium) return complete(irp, STATUS_SHARING_VIOLATION, 0);
  status = read_settings();
  if (NT_SUCCESS(status)) status = open_file(medium_path, GENERIC_READ | GENERIC_WRITE, &medium);
  if (!NT_SUCCESS(status)) medium = NULL;
  return complete(irp, status, 0);
}

static NTSTATUS WINAPI on_close(DEVICE_OBJECT *device, IRP *irp) {
  (void)device;
  if (medium) ZwClose(medium);
  medium = NULL;
  return complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS WINAPI on_read(DEVICE_OBJECT *device, IRP *irp) {
  IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
  LARGE_INTEGER offset = stack->Parameters.Read.ByteOffset;
  ULONG length = stack->Parameters.Read.Length;
  unsigned char *buffer = irp->AssociatedIrp.SystemBuffer;
  IO_STATUS_BLOCK io;
  NTSTATUS status;
  ULONG index;
  (void)device;
  if (touches(drive.unreadable_sector, offset.QuadPart, length))
    return complete(irp, STATUS_CRC_ERROR, 0);
  status = ZwReadFile(medium, NULL, NULL, NULL, &io, buffer, length, &offset, NULL);
  if (!NT_SUCCESS(status)) return complete(irp, status, 0);
  for (index = 0; index < io.Information; index++) {
    if (touches(drive.altered_sector, offset.QuadPart + index, 1))
      buffer[index] = (unsigned char)~buffer[index];
  }
  return complete(irp, status, io.Information);
}

static NTSTATUS WINAPI on_write(DEVICE_OBJECT *device, IRP *irp) {
  IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
  LARGE_INTEGER offset = stack->Parameters.Write.ByteOffset;
  IO_STATUS_BLOCK io;
  NTSTATUS status;
  (void)device;
  status = ZwWriteFile(medium, NULL, NULL, NULL, &io, irp->AssociatedIrp.SystemBuffer,
                       stack->Parameters.Write.Length, &offset, NULL);
  return complete(irp, status, NT_SUCCESS(status) ? io.Information : 0);
}

static NTSTATUS WINAPI on_flush(DEVICE_OBJECT *device, IRP *irp) {
  IO_STATUS_BLOCK io;
  (void)device;
  return complete(irp, ZwFlushBuffersFile(medium, &io), 0);
}

static NTSTATUS WINAPI on_control(DEVICE_OBJECT *device, IRP *irp) {
  IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
  DISK_GEOMETRY *geometry = irp->AssociatedIrp.SystemBuffer;
  (void)device;
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_DISK_GET_DRIVE_GEOMETRY)
    return complete(irp, STATUS_NOT_SUPPORTED, 0);
  if (drive.bytes_per_sector == 0) return complete(irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof *geometry)
    return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  geometry->Cylinders.QuadPart = drive.cylinders;
  geometry->MediaType = RemovableMedia;
  geometry->TracksPerCylinder = drive.heads;
  geometry->SectorsPerTrack = drive.sectors_per_track;
  geometry->BytesPerSector = drive.bytes_per_sector;
  return complete(irp, STATUS_SUCCESS, sizeof *geometry);
}

/* Copies a REG_SZ value of the service key into `path`. */
static NTSTATUS read_path(HANDLE key, const WCHAR *value_name, WCHAR *path, ULONG size) {
  UNICODE_STRING name;
  unsigned char buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 1024];
  KEY_VALUE_PARTIAL_INFORMATION *value = (KEY_VALUE_PARTIAL_INFORMATION *)buffer;
  ULONG returned;
  NTSTATUS status;
  RtlInitUnicodeString(&name, value_name);
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, value, sizeof buffer,
                           &returned);
  if (!NT_SUCCESS(status)) return status;
  if (value->Type != REG_SZ || value->DataLength + sizeof(WCHAR) > size)
    return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(path, value->Data, value->DataLength);
  path[value->DataLength / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registry_path) {
  OBJECT_ATTRIBUTES attributes;
  UNICODE_STRING device_name, link_name;
  DEVICE_OBJECT *device;
  HANDLE key;
  NTSTATUS status;

  InitializeObjectAttributes(&attributes, registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             NULL, NULL);
  status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;
  status = read_path(key, L"Medium", medium_path, sizeof medium_path);
  if (NT_SUCCESS(status)) status = read_path(key, L"Settings", settings_path, sizeof settings_path);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return status;

  driver->MajorFunction[IRP_MJ_CREATE] = on_create;
  driver->MajorFunction[IRP_MJ_CLOSE] = on_close;
  driver->MajorFunction[IRP_MJ_READ] = on_read;
  driver->MajorFunction[IRP_MJ_WRITE] = on_write;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = on_flush;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = on_control;

  RtlInitUnicodeString(&device_name, L"\\Device\\FerruleTestFloppy");
  status = IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_DISK, FILE_REMOVABLE_MEDIA, FALSE,
                          &device);
  if (!NT_SUCCESS(status)) return status;
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  RtlInitUnicodeString(&link_name, L"\\??\\B:");
  return IoCreateSymbolicLink(&link_name, &device_name);
}
