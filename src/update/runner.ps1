param(
    [Parameter(Mandatory = $true)][string]$PlanPath,
    [Parameter(Mandatory = $true)][string]$PlanSha256,
    [int]$HealthTimeoutSeconds = 120
)

# Applies a prepared client update: checks the plan, waits for the old client to exit, backs up and
# replaces the listed files, restarts the client and waits for its health record. Any failure restores
# the backed-up files and reopens the old client. Progress is reported through state.json beside the plan.

Set-StrictMode -Version 2
$ErrorActionPreference = 'Stop'

$DeviceNames = @('CON', 'PRN', 'AUX', 'NUL',
    'COM0', 'COM1', 'COM2', 'COM3', 'COM4', 'COM5', 'COM6', 'COM7', 'COM8', 'COM9',
    'LPT0', 'LPT1', 'LPT2', 'LPT3', 'LPT4', 'LPT5', 'LPT6', 'LPT7', 'LPT8', 'LPT9')
$ProtectedNames = @('config', 'data', 'database', 'databases', 'assets', 'uploads', 'secrets', 'credentials',
    'workspaces', 'browser-profiles', 'memory', 'logs', '.git')
$ProtectedExtensions = @('.pem', '.key', '.pfx', '.p12', '.db', '.sqlite', '.sqlite3')
$CertifiBundle = 'runtime/python/Lib/site-packages/certifi/cacert.pem'
$VendorPrefixes = @(
    @{ Prefix = 'executors/browser/node_modules/playwright-core/lib/vite/dashboard/assets/'; Extensions = @('.js', '.css', '.svg', '.ttf') },
    @{ Prefix = 'executors/browser/node_modules/playwright-core/lib/vite/recorder/assets/'; Extensions = @('.js', '.css', '.svg', '.ttf') },
    @{ Prefix = 'executors/browser/node_modules/playwright-core/lib/vite/traceViewer/assets/'; Extensions = @('.js', '.css', '.svg', '.ttf') },
    @{ Prefix = 'executors/memory/node_modules/openai/resources/uploads/'; Extensions = @('.js', '.mjs', '.ts', '.map') },
    @{ Prefix = 'executors/memory/node_modules/openai/src/resources/uploads/'; Extensions = @('.ts') }
)
$HealthPollMilliseconds = 250
$ParentExitMilliseconds = 30000
$DiskMargin = 16777216

function Fail([string]$Reason) { throw $Reason }

function Get-AbsolutePath([string]$Path) {
    $p = $Path
    if ($p.StartsWith('\\?\UNC\')) { $p = '\\' + $p.Substring(8) }
    elseif ($p.StartsWith('\\?\')) { $p = $p.Substring(4) }
    $drive = $p -match '^[A-Za-z]:\\'
    $unc = $p -match '^\\\\[^\\]+\\[^\\]+'
    if (-not ($drive -or $unc)) { Fail 'Invalid absolute path' }
    return [System.IO.Path]::GetFullPath($p)
}

function Test-Inside([string]$Path, [string]$Root) {
    $r = $Root.TrimEnd('\') + '\'
    return $Path.StartsWith($r, [System.StringComparison]::OrdinalIgnoreCase)
}

function Test-Linked([string]$Path) {
    if (-not (Test-Path -LiteralPath $Path)) { return $false }
    $item = Get-Item -LiteralPath $Path -Force
    return (($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0)
}

function Get-FileSha256([string]$Path) {
    return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash
}

function Assert-Digest([string]$Path, $Expected) {
    if (-not ($Expected -is [string]) -or $Expected -notmatch '^[0-9A-Fa-f]{64}$') { Fail 'Hash mismatch' }
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) { Fail 'Hash mismatch' }
    if (-not [string]::Equals((Get-FileSha256 $Path), $Expected, [System.StringComparison]::OrdinalIgnoreCase)) {
        Fail 'Hash mismatch'
    }
}

function Test-Digest([string]$Path, [string]$Expected) {
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) { return $false }
    return [string]::Equals((Get-FileSha256 $Path), $Expected, [System.StringComparison]::OrdinalIgnoreCase)
}

function Resolve-Relative([string]$Root, [string]$Relative) {
    if ($Relative.Length -lt 1 -or $Relative.Length -gt 220 -or $Relative.Contains('\') -or $Relative.StartsWith('/')) {
        Fail 'Invalid path'
    }
    $current = $Root.TrimEnd('\')
    foreach ($segment in $Relative.Split('/')) {
        if ($segment -eq '' -or $segment -eq '.' -or $segment -eq '..') { Fail 'Invalid name' }
        if ($segment -match '[<>:"|?*\x00-\x1F]') { Fail 'Invalid name' }
        if ($segment.EndsWith('.') -or $segment.EndsWith(' ')) { Fail 'Invalid name' }
        $stem = $segment.Split('.')[0]
        foreach ($device in $DeviceNames) {
            if ([string]::Equals($stem, $device, [System.StringComparison]::OrdinalIgnoreCase)) { Fail 'Invalid name' }
        }
        $current = $current + '\' + $segment
        if (Test-Linked $current) { Fail 'Linked path' }
    }
    return $current
}

function Assert-Owned([string]$Relative) {
    $segments = $Relative.Split('/')
    if ([string]::Equals($segments[0], 'node_modules', [System.StringComparison]::OrdinalIgnoreCase)) {
        Fail 'Protected dependency root'
    }
    $vendorIndex = -1
    foreach ($vendor in $VendorPrefixes) {
        if ($Relative.StartsWith($vendor.Prefix, [System.StringComparison]::Ordinal)) {
            $rest = $Relative.Substring($vendor.Prefix.Length)
            $extension = [System.IO.Path]::GetExtension($rest)
            if (-not $rest.Contains('/') -and ($vendor.Extensions -ccontains $extension.ToLowerInvariant())) {
                $vendorIndex = $vendor.Prefix.TrimEnd('/').Split('/').Length - 1
            }
        }
    }
    for ($i = 0; $i -lt $segments.Length; $i++) {
        $segment = $segments[$i]
        $lower = $segment.ToLowerInvariant()
        if ($lower.StartsWith('.env') -or $lower.StartsWith('.nuvra-')) { Fail 'Protected path' }
        if ($ProtectedNames -contains $lower) {
            $memoryException = ($i -eq 1 -and $segments[0] -ceq 'executors' -and $segment -ceq 'memory' -and $segments.Length -gt 2)
            $vendorException = ($i -eq $vendorIndex)
            if (-not ($memoryException -or $vendorException)) { Fail 'Protected path' }
        }
    }
    $fileExtension = [System.IO.Path]::GetExtension($segments[$segments.Length - 1]).ToLowerInvariant()
    if (($ProtectedExtensions -contains $fileExtension) -and -not ($Relative -ceq $CertifiBundle)) {
        Fail 'Protected file'
    }
}

function Get-FreeBytes([string]$Path) {
    $root = [System.IO.Path]::GetPathRoot($Path)
    $drive = New-Object System.IO.DriveInfo($root)
    return [int64]$drive.AvailableFreeSpace
}

function Copy-Verified([string]$From, [string]$To, [string]$Digest) {
    $parent = [System.IO.Path]::GetDirectoryName($To)
    if (-not (Test-Path -LiteralPath $parent)) { [void][System.IO.Directory]::CreateDirectory($parent) }
    [System.IO.File]::Copy($From, $To, $true)
    Assert-Digest $To $Digest
}

$script:State = @{
    state = 'ready'; detail = ''; version = ''; stage = 'preflight'; failureStage = ''; failureCode = ''
    failureHResult = 0; touched = @()
}

function Write-State([string]$WorkDir) {
    $target = Join-Path $WorkDir 'state.json'
    $temporary = $target + '.tmp'
    $record = [ordered]@{
        state = $script:State.state; detail = $script:State.detail; version = $script:State.version
        stage = $script:State.stage; failureStage = $script:State.failureStage; failureCode = $script:State.failureCode
        failureHResult = $script:State.failureHResult; touched = @($script:State.touched)
    }
    $text = ConvertTo-Json -InputObject $record -Depth 6 -Compress
    [System.IO.File]::WriteAllText($temporary, $text, (New-Object System.Text.UTF8Encoding($true)))
    Move-Item -LiteralPath $temporary -Destination $target -Force
}

# ---------------------------------------------------------------- checks before any state is written

if ($PlanSha256 -notmatch '^[0-9A-Fa-f]{64}$') { Fail 'Hash mismatch' }
$PlanFile = Get-AbsolutePath $PlanPath
Assert-Digest $PlanFile $PlanSha256
$Plan = [System.IO.File]::ReadAllText($PlanFile, (New-Object System.Text.UTF8Encoding($false))) | ConvertFrom-Json

$InstallRoot = Get-AbsolutePath ([string]$Plan.installRoot)
$PayloadRoot = Get-AbsolutePath ([string]$Plan.payloadRoot)
$BackupRoot = Get-AbsolutePath ([string]$Plan.backupRoot)
$Executable = Get-AbsolutePath ([string]$Plan.executable)
$WorkDir = [System.IO.Path]::GetDirectoryName($PlanFile)

$rootsValid = (
    ($InstallRoot.TrimEnd('\') -ne [System.IO.Path]::GetPathRoot($InstallRoot).TrimEnd('\')) -and
    (Test-Inside $Executable $InstallRoot) -and
    -not [string]::Equals($WorkDir.TrimEnd('\'), $InstallRoot.TrimEnd('\'), [System.StringComparison]::OrdinalIgnoreCase) -and
    -not (Test-Inside $WorkDir $InstallRoot) -and -not (Test-Inside $InstallRoot $WorkDir) -and
    (Test-Inside $PayloadRoot $WorkDir) -and (Test-Inside $BackupRoot $WorkDir) -and
    -not [string]::Equals($PayloadRoot.TrimEnd('\'), $BackupRoot.TrimEnd('\'), [System.StringComparison]::OrdinalIgnoreCase) -and
    -not (Test-Inside $PayloadRoot $BackupRoot) -and -not (Test-Inside $BackupRoot $PayloadRoot)
)
if (-not $rootsValid) { Fail 'Invalid roots' }
if ((Test-Linked $InstallRoot) -or (Test-Linked $WorkDir) -or (Test-Linked $PayloadRoot)) { Fail 'Linked root' }

# ---------------------------------------------------------------- the run

$script:State.version = [string]$Plan.version
$Changes = @($Plan.files)
$LockStream = $null
$NewProcess = $null
$BackupComplete = $false
$ParentExited = $false
$PendingPath = Join-Path $InstallRoot '.nuvra-update-pending.json'
$HealthPath = Join-Path $WorkDir 'health.json'
$ExitCode = 0

try {
    $script:State.stage = 'preflight'
    $LockStream = [System.IO.File]::Open((Join-Path $InstallRoot '.nuvra-update.lock'),
        [System.IO.FileMode]::OpenOrCreate, [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::None)
    if (Test-Path -LiteralPath $PendingPath) { Fail 'Previous update requires recovery' }

    $seen = @{}
    $need = [int64]$DiskMargin
    foreach ($change in $Changes) {
        $key = ([string]$change.path).ToLowerInvariant()
        if ($seen.ContainsKey($key)) { Fail 'Duplicate path' }
        $seen[$key] = $true
        $target = Resolve-Relative $InstallRoot ([string]$change.path)
        Assert-Owned ([string]$change.path)
        switch -CaseSensitive ([string]$change.action) {
            'add' { if (Test-Path -LiteralPath $target) { Fail 'File exists' } }
            'modify' { Assert-Digest $target $change.baseSha256 }
            'delete' { Assert-Digest $target $change.baseSha256 }
            default { Fail 'Unknown action' }
        }
        if ($change.action -cne 'delete') {
            $staged = Resolve-Relative $PayloadRoot ([string]$change.path)
            Assert-Digest $staged $change.sha256
            $need += (Get-Item -LiteralPath $staged).Length
        }
        if ($change.action -cne 'add') { $need += (Get-Item -LiteralPath $target).Length }
    }
    if ((Get-FreeBytes $InstallRoot) -lt $need -or (Get-FreeBytes $WorkDir) -lt $need) { Fail 'Not enough disk space' }
    $script:State.state = 'ready'
    Write-State $WorkDir

    $script:State.stage = 'parent-exit'
    $parentPid = [int64]$Plan.parentPid
    if ($parentPid -gt 0) {
        $parent = Get-Process -Id $parentPid -ErrorAction SilentlyContinue
        if ($null -ne $parent) {
            if (-not $parent.WaitForExit($ParentExitMilliseconds)) { Fail 'Old client did not exit' }
        }
    }
    $ParentExited = $true

    $script:State.stage = 'backup'
    if (Test-Path -LiteralPath $BackupRoot) { Fail 'Backup already exists' }
    [void][System.IO.Directory]::CreateDirectory($BackupRoot)
    foreach ($change in $Changes) {
        if ($change.action -ceq 'add') { continue }
        $target = Resolve-Relative $InstallRoot ([string]$change.path)
        $copy = Resolve-Relative $BackupRoot ([string]$change.path)
        Copy-Verified $target $copy ([string]$change.baseSha256)
    }
    $BackupComplete = $true
    $marker = [ordered]@{ planPath = $PlanFile; planSha256 = $PlanSha256 }
    [System.IO.File]::WriteAllText($PendingPath, (ConvertTo-Json -InputObject $marker -Compress),
        (New-Object System.Text.UTF8Encoding($false)))
    $script:State.state = 'installing'
    Write-State $WorkDir

    $script:State.stage = 'install'
    foreach ($change in $Changes) {
        $target = Resolve-Relative $InstallRoot ([string]$change.path)
        if ($change.action -ceq 'add') {
            if (Test-Path -LiteralPath $target) { Fail 'Concurrent conflict' }
        } else {
            Assert-Digest $target $change.baseSha256
        }
        $script:State.touched = @($script:State.touched) + @($change)
        Write-State $WorkDir
        if ($change.action -ceq 'delete') {
            Remove-Item -LiteralPath $target -Force
        } else {
            $staged = Resolve-Relative $PayloadRoot ([string]$change.path)
            Copy-Verified $staged $target ([string]$change.sha256)
        }
    }

    [System.Environment]::SetEnvironmentVariable('NUVRA_UPDATE_HEALTH_PATH', $HealthPath, 'Process')
    [System.Environment]::SetEnvironmentVariable('NUVRA_UPDATE_NONCE', [string]$Plan.nonce, 'Process')

    $script:State.stage = 'restart'
    $NewProcess = Start-Process -FilePath $Executable -WorkingDirectory $InstallRoot -WindowStyle Normal -PassThru

    $script:State.stage = 'health'
    $deadline = (Get-Date).AddSeconds($HealthTimeoutSeconds)
    $accepted = $false
    while (-not $accepted -and (Get-Date) -lt $deadline -and -not $NewProcess.HasExited) {
        if (Test-Path -LiteralPath $HealthPath) {
            $health = [System.IO.File]::ReadAllText($HealthPath) | ConvertFrom-Json
            $accepted = (
                [string]::Equals([string]$health.nonce, [string]$Plan.nonce, [System.StringComparison]::OrdinalIgnoreCase) -and
                [string]::Equals([string]$health.version, [string]$Plan.version, [System.StringComparison]::OrdinalIgnoreCase) -and
                ([int64]$health.pid -eq [int64]$NewProcess.Id) -and ($health.ready -eq $true)
            )
        }
        if (-not $accepted) { Start-Sleep -Milliseconds $HealthPollMilliseconds }
    }
    if (-not $accepted) { Fail 'Startup verification failed' }
    Start-Sleep -Seconds 2
    if ($NewProcess.HasExited) { Fail 'New client exited' }

    $script:State.state = 'succeeded'
    Write-State $WorkDir
    Remove-Item -LiteralPath $PendingPath -Force
    $ExitCode = 0
} catch {
    $failedStage = $script:State.stage
    $script:State.failureStage = $failedStage
    $script:State.failureCode = 'UPDATE_' + $failedStage.ToUpperInvariant().Replace('-', '_') + '_FAILED'
    $script:State.failureHResult = $_.Exception.HResult
    $recovered = $true
    try {
        if ($null -ne $NewProcess -and -not $NewProcess.HasExited) {
            $NewProcess.Kill()
            $NewProcess.WaitForExit()
        }
        $script:State.stage = 'rollback'
        if ($BackupComplete) {
            $undo = @($script:State.touched)
            [array]::Reverse($undo)
            foreach ($change in $undo) {
                $target = Resolve-Relative $InstallRoot ([string]$change.path)
                if ($change.action -ceq 'add') {
                    if (Test-Path -LiteralPath $target) { Remove-Item -LiteralPath $target -Force }
                    continue
                }
                $copy = Resolve-Relative $BackupRoot ([string]$change.path)
                Assert-Digest $copy $change.baseSha256
                if (-not (Test-Digest $target ([string]$change.baseSha256))) {
                    Copy-Verified $copy $target ([string]$change.baseSha256)
                }
            }
            if (Test-Path -LiteralPath $PendingPath) { Remove-Item -LiteralPath $PendingPath -Force }
        }
        if (@($script:State.touched).Count -gt 0) {
            $script:State.state = 'rolled-back'
            $script:State.detail = 'Original files restored after update failure.'
        } else {
            $script:State.state = 'failed'
            $script:State.detail = 'Preflight or backup failed; original files unchanged.'
        }
        Write-State $WorkDir
    } catch {
        $recovered = $false
    }
    if (-not $recovered) {
        $script:State.stage = 'recovery-incomplete'
        $script:State.state = 'failed'
        $script:State.detail = 'Recovery incomplete; retain backup and contact support.'
        try { Write-State $WorkDir } catch { }
        $ExitCode = 3
    } else {
        [System.Environment]::SetEnvironmentVariable('NUVRA_UPDATE_HEALTH_PATH', $null, 'Process')
        [System.Environment]::SetEnvironmentVariable('NUVRA_UPDATE_NONCE', $null, 'Process')
        if ($ParentExited -and (Test-Path -LiteralPath $Executable)) {
            [void](Start-Process -FilePath $Executable -WorkingDirectory $InstallRoot -WindowStyle Normal)
        }
        $ExitCode = 2
    }
} finally {
    if ($null -ne $LockStream) { $LockStream.Dispose() }
}
exit $ExitCode
